// The C library's system hooks for a board without an operating system.
//
// newlib-nano's stdio ends every write to a stream in _write().  Here that
// becomes one fputc() per byte, the character hook of the debug serial port,
// and standard output is made unbuffered before main: nano's printf then
// hands every character to _write as soon as it is produced, so each one
// leaves the port when printed, with no line buffering in between.
//
// The heap is a fixed region between .bss and the stack (see the linker
// script).  newlib needs it for its stream records and for the big numbers
// of floating-point formatting; _sbrk never lets it grow past __heap_limit,
// so it cannot run into the stack.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

extern "C" {

extern char __heap_start[];
extern char __heap_limit[];

void platform_stdio_init(void) {
    setvbuf(stdout, nullptr, _IONBF, 0);
}

void *_sbrk(ptrdiff_t increment) {
    static char *heap_end = __heap_start;
    char *const previous = heap_end;
    if (increment > __heap_limit - heap_end || increment < __heap_start - heap_end) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    heap_end += increment;
    return previous;
}

int _write(int file, const char *ptr, int len) {
    (void)file;  // stdout and stderr both go to the debug port
    for (int i = 0; i < len; ++i) {
        fputc(static_cast<unsigned char>(ptr[i]), stdout);
    }
    return len;
}

int _read(int file, char *ptr, int len) {
    (void)file;
    (void)ptr;
    (void)len;
    return 0;  // no input: end of file
}

int _close(int file) {
    (void)file;
    return -1;
}

int _fstat(int file, struct stat *st) {
    (void)file;
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int file) {
    (void)file;
    return 1;
}

int _lseek(int file, int offset, int whence) {
    (void)file;
    (void)offset;
    (void)whence;
    return 0;
}

int _getpid(void) {
    return 1;
}

int _kill(int pid, int sig) {
    (void)pid;
    (void)sig;
    errno = EINVAL;
    return -1;
}

// abort() and exit() end here: there is nowhere to go.
void _exit(int status) {
    (void)status;
    for (;;) {
    }
}

}  // extern "C"
