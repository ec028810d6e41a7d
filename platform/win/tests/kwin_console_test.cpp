/*
 * Checks line and key input, first from a pipe and then on a pseudo-terminal. The pipe tests
 * replace descriptor 0 for their duration. The terminal tests fork a child that reads from the
 * terminal, while the parent acts as keyboard and screen through the master side. A separate pipe
 * carries one byte from the child once echo is off; the parent must read it before typing, or the
 * terminal could echo the keys and the result would depend on timing.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/win/kwin_console.h"

namespace {

// Puts bytes on our standard input through a pipe for the length of one test.
class PipedStdin {
public:
    explicit PipedStdin(const std::string& bytes) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        // All bytes are written before anything reads, so they must fit the pipe's buffer or this
        // call blocks.
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // With no writer left, the reader gets end of input after the last byte instead of
        // waiting.
        close(fds[1]);
        saved_ = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
    }
    ~PipedStdin() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

private:
    int saved_ = -1;
};

TEST(KwinConsoleTest, LinesFromAPipe) {
    // Covers "\r\n", an empty line, a line of 20 bytes against the limit of 10, and a last line
    // without a newline.
    PipedStdin in("first\r\nsecond\n\n" + std::string(20, 'x') + "\nnext\nlast");
    std::string line;
    EXPECT_EQ(KwinConsoleReadLine(&line, 10), KWIN_OK);
    EXPECT_EQ(line, "first");
    EXPECT_EQ(KwinConsoleReadLine(&line, 10), KWIN_OK);
    EXPECT_EQ(line, "second");
    EXPECT_EQ(KwinConsoleReadLine(&line, 10), KWIN_OK);
    EXPECT_EQ(line, "");
    EXPECT_EQ(KwinConsoleReadLine(&line, 10), KWIN_ERR_MORE_DATA);  // refused, not cut
    EXPECT_EQ(KwinConsoleReadLine(&line, 10), KWIN_OK);
    EXPECT_EQ(line, "next");  // the long line was skipped whole
    EXPECT_EQ(KwinConsoleReadLine(&line, 10), KWIN_OK);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(KwinConsoleReadLine(&line, 10), KWIN_ERR_EOF);
    EXPECT_EQ(KwinConsoleReadLine(&line, 10), KWIN_ERR_EOF);  // and again: never a loop
}

TEST(KwinConsoleTest, KeysFromAPipeAreThePlainBytes) {
    // Delete, backspace and carriage return must arrive as they are, neither applied as editing
    // nor translated.
    PipedStdin in("ab\x7f\x08\r");
    std::string got;
    unsigned char key = 0;
    {
        KwinNoEchoScope scope;
        // A pipe has no echo to switch off, so the scope stays inactive, yet keys can still be
        // read.
        EXPECT_FALSE(scope.Active());
        while (KwinConsoleReadKey(&key) == KWIN_OK) {
            got.push_back(static_cast<char>(key));
        }
    }
    EXPECT_EQ(got, "ab\x7f\x08\r");
    EXPECT_EQ(KwinConsoleReadKey(&key), KWIN_ERR_EOF);
}

// Reads everything the terminal shows until the child closes its side.
std::string Drain(int master) {
    std::string out;
    char buf[256];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        // Linux reports EIO on the master, not 0, once the last descriptor of the other side is
        // closed, so both count as the end.
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

TEST(KwinConsoleTest, KeysOnATerminalAreNotEchoedAndTheTerminalIsRestored) {
    int master = -1;
    int sync[2];
    ASSERT_EQ(pipe(sync), 0);
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(sync[0]);
        std::string keys;
        bool restored = false;
        {
            // The inner block ends the scope before tcgetattr looks at the terminal, so its
            // destructor is what gets tested.
            KwinNoEchoScope scope;
            if (!scope.Active() || write(sync[1], "R", 1) != 1) {
                _exit(2);
            }
            unsigned char k = 0;
            while (keys.size() < 4 && KwinConsoleReadKey(&k) == KWIN_OK) {
                keys.push_back(static_cast<char>(k));
            }
        }
        struct termios t;
        restored = tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
        // Reported on the terminal after the secret keys were read.
        std::string report = "got[" + keys + "] restored=" + (restored ? "yes" : "no") + "\n";
        if (write(STDOUT_FILENO, report.data(), report.size()) < 0) {
            _exit(3);
        }
        // _exit keeps the forked copy of the test program from returning into the runner and going
        // on with other tests.
        _exit(0);
    }
    // Without the parent's copy of the write end, the read below returns 0 if the child dies early
    // instead of hanging.
    close(sync[1]);
    char r = 0;
    ASSERT_EQ(read(sync[0], &r, 1), 1);  // echo is off before we type
    close(sync[0]);
    // Keys without Enter arrive one by one: line editing is off too.
    ASSERT_EQ(write(master, "pw!Z", 4), 4);
    // Read before waitpid, so that the child cannot stall on output nobody takes.
    const std::string screen = Drain(master);
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(screen.find("got[pw!Z] restored=yes"), std::string::npos) << screen;
    // "got[" is 4 bytes long, so the first "pw!Z" must sit 4 bytes after its start. An echo would
    // put an earlier one on the screen and the positions would differ.
    EXPECT_EQ(screen.find("pw!Z"), screen.find("got[pw!Z]") + 4) << "keys were echoed: " << screen;
}

TEST(KwinConsoleTest, InterruptDuringUnechoedInputRestoresTheTerminal) {
    int master = -1;
    int sync[2];
    ASSERT_EQ(pipe(sync), 0);
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(sync[0]);
        KwinNoEchoScope scope;
        if (!scope.Active() || write(sync[1], "R", 1) != 1) {
            _exit(2);
        }
        unsigned char k = 0;
        KwinConsoleReadKey(&k);
        _exit(3);  // not reached: Ctrl-C ends it
    }
    close(sync[1]);
    char r = 0;
    ASSERT_EQ(read(sync[0], &r, 1), 1);
    close(sync[0]);
    struct termios t;
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_FALSE(t.c_lflag & ECHO);
    // Byte 3 is the usual interrupt character. The terminal turns it into SIGINT only while signal
    // keys stay enabled, so this also checks that the scope leaves them on.
    ASSERT_EQ(write(master, "\x03", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    // The child has to die of the signal itself; restoring the terminal and then exiting with a
    // code would not pass.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    // The master is still open, so the settings the dead child left behind can be read through it.
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ICANON);
    close(master);
}

}  // namespace
