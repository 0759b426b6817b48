# What a correct DMP program image is known to hold: its size, three 16-byte
# fingerprints, and the value at every DMP memory key the firmware writes.
# This file is the one source of these facts.  dmp_image.cmake checks any
# image against them and builds the simulation stand-in from them alone.
#
# Each fact is "ADDRESS|NAME|BYTES": the DMP memory address (decimal), what
# lies there, and the bytes the image holds from that address on (hex).

set(DMP_IMAGE_SIZE 3062)

set(DMP_IMAGE_FACTS
  # Fingerprints: the first 16 bytes (initial data words), the program's
  # first 16 bytes at its start address 0x0400, and the last 16 bytes.
  "0|fingerprint at the image start|00 00 70 00 00 00 00 24 00 00 00 02 00 03 00 00"
  "1024|fingerprint at the program start|D8 DC B4 B8 B0 D8 B9 AB F3 F8 FA B3 B7 BB 8E 9E"
  "3046|fingerprint at the image end|4C 82 A8 F1 CA F2 35 F1 96 88 A6 D9 00 D8 F1 FF"
  # Data-region keys (banks 0..3).
  "104|key D_0_104|02 CA E3 09"
  "292|key D_1_36|04 D6"
  "296|key D_1_40|04 CC"
  "300|key D_1_44|04 CC"
  "328|key D_1_72|00"
  "335|key D_1_79|00"
  "344|key D_1_88|00 05"
  "346|key D_1_90|00 64"
  "348|key D_1_92|00 20 00 00"
  "468|key D_1_212|00 65"
  "472|key D_1_216|00 64"
  "474|key D_1_218|03 E8"
  "476|key D_1_220|00 64"
  "478|key D_1_222|00 28"
  "534|key D_0_22|00 05"
  "660|key D_ACCEL_BIAS|00 00 00 00 00 00 00 00 00 00 00 00"
  "976|key D_EXT_GYRO_BIAS_X|00 00 00 00"
  "980|key D_EXT_GYRO_BIAS_Y|00 00 00 00"
  "984|key D_EXT_GYRO_BIAS_Z|00 00 00 00"
  # Program-region keys (instruction bytes the configuration replaces).
  "1062|key FCFG_1|C5 CD C7"
  "1066|key FCFG_2|0C C9 2C"
  "1073|key FCFG_7|26 46 66"
  "1088|key FCFG_3|36 56 76"
  "1208|key CFG_MOTION_BIAS|B8 AA B3 8D B4 98 0D 35 5D"
  "1853|key CFG_ANDROID_ORIENT_INT|D8"
  "2224|key CFG_20|D8"
  "2712|key CFG_LP_QUAT|8B 8B 8B 8B"
  "2718|key CFG_8|A3 A3 A3 A3"
  "2722|key CFG_GYRO_RAW_DATA|B2 8B B6 9B"
  "2727|key CFG_15|A3 A3 A3 A3 A3 A3 A3 A3 A3 A3"
  "2742|key CFG_27|A3"
  "2753|key CFG_6|A3 A3 A3 A3 A3 A3 A3 A3 A3 A3 A3 A3")
