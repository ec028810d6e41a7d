// How a CGI program is started: its own folder, only the three standard
// descriptors, no blocked or ignored SIGPIPE inherited, exactly the environment
// it was given, and its path taken as a file name, never as a shell command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/tidewend/tidewend_cgi.h"

namespace {

TEST(TidewendCgiSpawn, StartsTheProgramInItsFolderWithOnlyItsPipes) {
    char tmpl[] = "/tmp/tidewend-cgi-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // A name a shell would split and run a second command from.
    const std::string dir = std::string(tmpl) + "/a dir;touch pwned";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string program = dir + "/probe $(id)";
    {
        std::ifstream src(CGI_PROBE, std::ios::binary);
        std::ofstream dst(program, std::ios::binary);
        dst << src.rdbuf();
    }
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);

    // What the server holds that the script must not get.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    signal(SIGPIPE, SIG_IGN);
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old);

    TwCgiRun run;
    run.program = program;
    run.env = {"GATEWAY_INTERFACE=CGI/1.1", "QUERY_STRING=a=%41&b"};
    run.input = "posted";
    std::string out, err, error;
    ASSERT_TRUE(TwRunCgi(run, &out, &err, &error)) << error;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(leaked);

    for (const std::string& want : {"cwd=" + dir + "\n", std::string("fds=0,1,2,\n"), std::string("blocked=0\n"),
                                    std::string("sigpipe=default\n"), std::string("argc=1\n"),
                                    std::string("env GATEWAY_INTERFACE=CGI/1.1\nenv QUERY_STRING=a=%41&b\ninput=posted\n")})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    struct stat st;
    EXPECT_NE(stat((std::string(tmpl) + "/pwned").c_str(), &st), 0);
    EXPECT_NE(stat("pwned", &st), 0);

    // A program that is not there, or not runnable, is reported, not run.
    TwCgiRun missing;
    missing.program = dir + "/absent";
    out.clear();
    EXPECT_FALSE(TwRunCgi(missing, &out, &err, &error));
    EXPECT_NE(error.find("could not be run"), std::string::npos) << error;

    std::string rm = "rm -rf '" + std::string(tmpl) + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
