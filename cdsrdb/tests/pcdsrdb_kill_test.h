// Support of the tests that kill a writer of a database file: a child process made by fork
// reports its progress as lines on a pipe, the parent waits for a chosen line, optionally a few
// milliseconds more, kills the child with SIGKILL and collects what it reported up to its end.
//
// Lines of the child: "B <size>" before the writes of a transaction, "C <size> <first> <last>"
// right before its commit, then one line per key or id of the transaction after the commit.
// Every wait is bounded.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_emulation.h"

namespace pcdsrdb_kill_test {

// Writes whole lines to the pipe; each line is one write, so a killed child leaves only whole
// lines behind.
class reporter {
public:
    explicit reporter(int fd) : fd_(fd) {}
    void line(const std::string &text) {
        std::string l = text + "\n";
        const char *p = l.data();
        size_t left = l.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n <= 0) _exit(9);
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

private:
    int fd_;
};

// Kill when the line starting with marker ("B" or "C") of a transaction of size comes, after
// delay_msec.
struct moment {
    const char *marker;
    uint32_t size;
    uint32_t delay_msec;
};

struct outcome {
    bool killed = false;
    std::string failure;
    std::vector<std::string> committed;  // every id reported after its commit
    // The transaction whose commit had started when the child died, if any.
    std::string in_flight_first, in_flight_last;
};

// Runs child(write end of the pipe) in a forked process and kills it at the moment; the wait
// for the moment is bounded by limit (longer under emulation, where the writes are slower).
inline outcome run_and_kill(const std::function<void(int)> &child, const moment &when,
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
    outcome result;
    int fds[2];
    if (pipe(fds) != 0) {
        result.failure = "pipe";
        return result;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        result.failure = "fork";
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        child(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    const auto deadline =
        std::chrono::steady_clock::now() + limit * pu_testing::emulation_slowdown();
    std::string pending;
    bool kill_sent = false;
    bool reached = false;
    // Parses complete lines; returns true when the moment has come.
    auto take_lines = [&]() {
        size_t nl;
        bool now = false;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string l = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (l.rfind("B ", 0) == 0 || l.rfind("C ", 0) == 0) {
                std::istringstream in(l.substr(2));
                uint32_t size = 0;
                in >> size;
                if (l[0] == 'C') in >> result.in_flight_first >> result.in_flight_last;
                if (!kill_sent && l[0] == when.marker[0] && size == when.size) now = true;
            } else if (!l.empty()) {
                result.committed.push_back(l);
                if (l == result.in_flight_last) result.in_flight_first = result.in_flight_last = "";
            }
        }
        return now;
    };
    for (;;) {
        if (!kill_sent && std::chrono::steady_clock::now() > deadline) {
            result.failure = "the moment did not come in time";
            kill(pid, SIGKILL);
            kill_sent = true;
        }
        pollfd p = {fds[0], POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready < 0) continue;
        if (ready == 0) continue;
        char buffer[65536];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;  // the child is gone and the pipe drained
        pending.append(buffer, static_cast<size_t>(n));
        if (take_lines() && !kill_sent) {
            if (when.delay_msec > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(when.delay_msec));
            kill(pid, SIGKILL);
            kill_sent = true;
            reached = true;
        }
    }
    // What the child wrote before it died still counts; a partial last line does not.
    take_lines();
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.killed = reached && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!result.killed && result.failure.empty())
        result.failure = "child ended by itself, status " + std::to_string(status);
    return result;
}

// Overwrites count pages of page_size bytes from the given fraction of the file with a pattern.
inline bool overwrite_pages(const std::string &path, uint32_t page_size, double fraction,
                            uint32_t count) {
    FILE *f = fopen(path.c_str(), "r+b");
    if (!f) return false;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    long pages = size / static_cast<long>(page_size);
    long first = static_cast<long>(static_cast<double>(pages) * fraction);
    if (first < 1) first = 1;
    std::string junk(page_size, '\x5a');
    bool ok = true;
    for (uint32_t i = 0; i < count && first + static_cast<long>(i) < pages; ++i) {
        ok = ok &&
             fseek(f, (first + static_cast<long>(i)) * static_cast<long>(page_size), SEEK_SET) ==
                 0 &&
             fwrite(junk.data(), 1, junk.size(), f) == junk.size();
    }
    return fclose(f) == 0 && ok;
}

}  // namespace pcdsrdb_kill_test
