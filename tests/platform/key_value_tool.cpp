// SPDX-License-Identifier: MIT
// One key=value change by the core stand-in, as a program of its own, so that a test can kill it at any step.
#include <cstdio>
#include <cstring>

#include "kovacore.h"

int main(int argc, char **argv)
{
    int rc = -1;
    if (argc == 5 && strcmp(argv[1], "set") == 0) {
        rc = HLIBCFileSetKeyValue(argv[2], argv[3], argv[4], "%s=\"%s\"\n");
    } else if (argc == 4 && strcmp(argv[1], "remove") == 0) {
        rc = HLIBCFileRemoveKey(argv[2], argv[3]);
    } else {
        fprintf(stderr, "usage: %s set FILE KEY VALUE | remove FILE KEY\n", argv[0]);
        return 2;
    }
    return rc < 0 ? 1 : 0;
}
