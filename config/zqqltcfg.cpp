// zqqltcfg: installs the plug-in into a proxy host and a policy server, and takes it out again.
#include <cstdio>
#include <cstring>

#include "config/ConfigMessages.h"
#include "config/ConfigSequence.h"
#include "config/ConfigState.h"

int main(int argc, char** argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::printf("%s %s\n%s", argv[0], getmsg(29).c_str(), getmsg(80).c_str());
        return 0;
    }
    return runzqqltcfg(Config(), argc, argv);
}
