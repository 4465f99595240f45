/* The syscall floor for the request loop: read lines, write() one fixed
 * response per line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
    static const char response[] =
        "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"error\":{\"code\":-32601,\"message\":\"Method not found: nope\"}}\n";
    char* line = NULL;
    size_t cap = 0;
    while (getline(&line, &cap, stdin) > 0) {
        if (write(1, response, sizeof response - 1) < 0) return 1;
    }
    free(line);
    return 0;
}
