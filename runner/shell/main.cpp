// Stimora, the experiment runner.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            printf("usage: stimora [-run FILE | -buffer N | -display N | -subjid ID | FILE]\n");
            return 0;
        }
    }
    if (!platform::use_linux()) return 1;
    fprintf(stderr, "stimora: the experiment runner is not built yet; only the timing core is.\n");
    return 0;
}
