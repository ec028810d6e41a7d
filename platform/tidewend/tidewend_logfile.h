// A log file that threads write lines to at once: each line whole, stamped with the local
// time and the thread id, and in the file when its write returns.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_LOGFILE_H
#define PLATFORM_TIDEWEND_TIDEWEND_LOGFILE_H

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/tidewend/tidewend_log.h"

// One log file; lines carry the local time and the thread id.
class TwLogFile {
public:
    static int OpenForAppend(const std::string& path) {
        return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    }
    bool Open(const std::string& path, std::string* error) {
        fd_ = OpenForAppend(path);
        if (fd_ < 0) {
            *error = "cannot open log " + path + ": " + std::strerror(errno);
            return false;
        }
        path_ = path;
        return true;
    }
    // Opens the file at its path anew (after a log rotation moved the old one away) and puts
    // it under the same descriptor number: a thread writing a line at that moment writes it
    // whole to the old file or to the new one, and no descriptor is ever closed under it.
    bool Reopen(std::string* error) {
        if (fd_ < 0) return true;
        const int fresh = OpenForAppend(path_);
        if (fresh < 0) {
            *error = "cannot reopen log " + path_ + ": " + std::strerror(errno);
            return false;
        }
        const bool moved = dup3(fresh, fd_, O_CLOEXEC) == fd_;
        const int reason = errno;
        close(fresh);
        if (!moved) {
            *error = "cannot reopen log " + path_ + ": " + std::strerror(reason);
            return false;
        }
        return true;
    }
    ~TwLogFile() {
        if (fd_ >= 0) close(fd_);
    }
    void Line(std::string_view text) {
        if (fd_ < 0) return;
        std::string line;
        Format(text, &line);
        Write(line);
    }
    // Appends the stamped line to out, for one write of several lines later.
    [[gnu::always_inline]] void Format(std::string_view text, std::string* out) {
        // Constant-initialised: a line reaches it without a first-use check.
        thread_local LineStart start;
        const time_t now = time(nullptr);
        if (now != start.second) start.Make(now);
        // The thread's line start stays at the front of its buffer: a line that needs nothing
        // done is copied in behind it and the whole line appended at once.
        size_t used = 0;
        if (TwLogSafeCopyLine(text.data(), text.size(), start.text + start.length,
                              sizeof start.text - start.length, &used)) {
            out->append(start.text, start.length + used);
            return;
        }
        out->append(start.text, start.length);
        TwLogSafeAppend(text.data(), text.size(), out);
        out->push_back('\n');
    }
    // Writes the whole of lines, and returns once they are in the file. Threads that write at
    // once take turns as one: the kernel lets one thread write to a file at a time while the
    // others spin in it, each for its own write in turn. Here a thread that finds another
    // writing leaves its lines to it and waits (a short spin, then asleep) until a write took
    // them; the writer takes all that was left meanwhile in one more write.
    void Write(std::string_view lines) {
        if (fd_ < 0 || lines.empty()) return;
        std::unique_lock<std::mutex> lock(turn_);
        if (writing_.load(std::memory_order_relaxed) || !left_.empty()) {
            left_.append(lines.data(), lines.size());
            const uint64_t mine = group_;
            lock.unlock();
            if (AwaitWritten(mine)) return;
            lock.lock();
            ++sleepers_;
            while (written_.load(std::memory_order_relaxed) < mine && writing_.load(std::memory_order_relaxed))
                wake_.wait(lock);
            --sleepers_;
            if (written_.load(std::memory_order_relaxed) >= mine) return;
            lines = std::string_view();  // the writer went before it took them: this thread writes them
        }
        writing_.store(true, std::memory_order_relaxed);
        if (!lines.empty()) {
            lock.unlock();
            WriteAll(lines);
            lock.lock();
        }
        if (!left_.empty()) {
            taken_.swap(left_);
            const uint64_t group = group_++;
            lock.unlock();
            WriteAll(taken_);
            lock.lock();
            taken_.clear();
            if (taken_.capacity() > (1u << 20)) std::string().swap(taken_);
            written_.store(group, std::memory_order_release);
        }
        // What was left during that write goes with one that waits, which finds no writer now.
        writing_.store(false, std::memory_order_release);
        if (sleepers_ > 0) wake_.notify_all();
    }
    TwLogFile* reportTo = nullptr;  // where a failing write is said

private:
    // A thread's line start ("date time [thread] "), formatted again only when the second
    // changes: localtime_r takes a process-wide lock, and one append of it is cheaper than four.
    // The rest of text is room for the lines that follow it.
    struct LineStart {
        static constexpr size_t kStartRoom = 96;  // the longest start, with its NUL
        time_t second = -1;
        long thread = -1;
        size_t length = 0;
        char text[2048] = {};
        void Make(time_t now) {
            if (thread < 0) thread = static_cast<long>(syscall(SYS_gettid));
            struct tm tmv;
            localtime_r(&now, &tmv);
            char stamp[64];
            if (strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv) == 0) stamp[0] = '\0';
            const int k = std::snprintf(text, kStartRoom, "%s [%ld] ", stamp, thread);
            length = k < 0 ? 0 : static_cast<size_t>(k) < kStartRoom ? static_cast<size_t>(k) : kStartRoom - 1;
            second = now;
        }
    };

    // Spins a while for group to be written: true once it is, false when the writer went first
    // or the wait grew long (a write of many lines, a slow disk), for which a thread sleeps.
    bool AwaitWritten(uint64_t group) const {
        for (int spin = 0; spin < 1024; ++spin) {
            if (written_.load(std::memory_order_acquire) >= group) return true;
            if (!writing_.load(std::memory_order_acquire)) return false;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        return false;
    }
    // Writes the whole of lines: a short write (a full disk, a signal) is followed by the
    // rest. A write that fails part-way leaves its last line cut; that line is ended before
    // anything more is written, so that no line of a later batch is joined to it. A file
    // that takes no more is said once in reportTo, until it takes lines again.
    void WriteAll(std::string_view lines) {
        if (cut_) {
            if (Put("\n") != 1) return;
            cut_ = false;
        }
        const size_t done = Put(lines);
        if (done < lines.size()) {
            cut_ = done > 0 && lines[done - 1] != '\n';
            return;
        }
        if (failing_.load(std::memory_order_relaxed)) failing_.store(false, std::memory_order_relaxed);
    }
    // What of data the file took before a write failed.
    size_t Put(std::string_view data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t w = write(fd_, data.data() + done, data.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                const int reason = w < 0 ? errno : ENOSPC;
                if (reportTo && !failing_.exchange(true))
                    reportTo->Line("cannot write the log " + path_ + ": " + std::strerror(reason));
                return done;
            }
            done += static_cast<size_t>(w);
        }
        return done;
    }

    int fd_ = -1;
    std::string path_;
    std::atomic<bool> failing_{false};
    bool cut_ = false;  // the file ends inside a line; only the thread writing (see Write) uses it
    // Taking turns at the file (see Write): lines left for the writer belong to group_;
    // written_ is the last group in the file.
    std::mutex turn_;
    std::condition_variable wake_;
    std::atomic<bool> writing_{false};
    int sleepers_ = 0;
    std::string left_, taken_;
    uint64_t group_ = 1;
    std::atomic<uint64_t> written_{0};
};

#endif
