// Tickwise, the timing and set-up utility.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            printf("usage: tickwise [-deviceoverride]\n       tickwise --help | -h\n");
            return 0;
        }
    }
    if (!platform::use_linux()) return 1;
    fprintf(stderr, "tickwise: the utility's tests are not built yet; only the timing core is.\n");
    return 0;
}
