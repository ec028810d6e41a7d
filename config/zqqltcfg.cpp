// zqqltcfg: installs the plug-in into a proxy host and a policy server, and takes it out again.
//
// This build reads the command line, asks for or checks what it needs, and finds the installed
// products; the configure and unconfigure sequences that change files and servers are not part
// of it yet, so it stops before changing anything.
#include <cstdio>
#include <cstring>

#include "config/ConfigCmdLine.h"
#include "config/ConfigMessages.h"
#include "config/ConfigState.h"

int main(int argc, char** argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::printf("%s %s\n", argv[0], getmsg(29).c_str());
        return 0;
    }
    ConfigState& cs = Config();
    cs.init(CFG_INIT_DEFAULTS);
    if (parsecmdline(cs, argc, argv) != CMDLINE_OK) return 1;
    cs.init(CFG_INIT_REGISTRY);
    int status = cs.init_error == CFG_TRUE ? 1 : 0;
    if (status == 0) {
        std::fprintf(stderr,
                     "%s: the products were found; the configure and unconfigure sequences are "
                     "not available in this build, so nothing was changed.\n",
                     argv[0]);
        status = 1;
    }
    if (cs.dump_bits != 0) cs.dumpsettings(cs.dump_bits, stdout);
    return status;
}
