/* Runs a callback with a given number of bytes more of the C stack in use, so that a test can
   bring a call to any depth of the stack, in steps of the stack's alignment. */
#include <alloca.h>
#include <stddef.h>
#include <string.h>

void call_with_stack_used(size_t bytes, void (*callback)(void)) {
    volatile char *used = alloca(bytes + 1);
    memset((char *)used, 0, bytes + 1);
    callback();
    used[0] = used[bytes];
}
