// Random and half-valid key streams typed ahead into the program, against
// the built-in peer, an empty bus and each injected fault: menu sequences
// mixed with garbage, long lines, NUL bytes, huge and negative numbers. Every
// run must end by itself with status 0 or 1, and no sanitizer may report.
//
// A fixed set of seeds runs here. FUZZ_RUNS=N runs N seeds per setting,
// FUZZ_SECONDS=S runs seeds for S seconds per setting, FUZZ_SEED=K starts
// at seed K (scripts/fuzz.sh sets these for longer runs).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <cstddef>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sim/board.h"
#include "sim/sim.h"
#include "tests/support/operator.h"

namespace {

// Builds one key stream from a seed.
class Stream {
  public:
    explicit Stream(unsigned seed) : rng_(seed) {}

    std::string make() {
        int pieces = pick(20, 80);
        for (int k = 0; k < pieces; k++)
            piece();
        if (chance(50)) out_ += "q";
        return out_;
    }

  private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    template <size_t N> const char *one_of(const char *const (&list)[N]) {
        return list[size_t(pick(0, int(N) - 1))];
    }

    // A number as a user might type it, or as no user should.
    std::string number() {
        static const char *const odd[] = {"-1",
                                          "-2147483649",
                                          "99999999999999999999",
                                          "4294967296",
                                          "0x",
                                          "ffffffffffff",
                                          "  12",
                                          "+7",
                                          "1e9",
                                          "",
                                          "00000000000000000000000000000001"};
        switch (pick(0, 3)) {
        case 0: return std::to_string(pick(0, 9));
        case 1: {
            char buf[16];
            snprintf(buf, sizeof buf, "%x", pick(0, 0x1FFFF));
            return buf;
        }
        case 2: return one_of(odd);
        default: return std::to_string(pick(0, 5000));
        }
    }

    std::string line() {
        switch (pick(0, 9)) {
        case 0: return std::string(size_t(pick(200, 3000)), char(pick(32, 126))) + "\n";
        case 1:
            return std::string("12\0"
                               "34",
                               5) +
                   "\n";
        case 2: return garbage(pick(1, 20)) + "\n";
        case 3: return number() + "\x7f\x08" + number() + "\r";
        default: return number() + "\n";
        }
    }

    std::string garbage(int n) {
        std::string g;
        for (int k = 0; k < n; k++)
            g += char(pick(0, 255));
        return g;
    }

    void piece() {
        static const char *const codes[] = {"00", "03", "08", "0a", "28", "2a", "50",
                                            "8",  "A",  "ff", "32", "01", "-1", "0"};
        static const char *const setup_keys[] = {"a", "b", "c", "d", "i", "m",
                                                 "o", "p", "r", "t", "8", "x"};
        static const char *const answers[] = {"y", "n", "Y", "\n", " ", "\0"};
        switch (pick(0, 13)) {
        case 0:
        case 1: out_ += "e" + std::string(one_of(codes)) + "\n"; break;
        case 2: // a setup change, or several
            out_ += "s";
            for (int k = pick(1, 4); k > 0; k--) {
                out_ += one_of(setup_keys);
                out_ += chance(50) ? line() : std::string(one_of(answers), 1);
            }
            out_ += "q";
            break;
        case 3:
            out_ += std::string("l") + (chance(80) ? (chance(50) ? "r" : "w") : "x") + " ";
            break;
        case 4: out_ += std::string(chance(50) ? "c" : "o") + (chance(50) ? "r" : "w"); break;
        case 5: out_ += std::string(chance(50) ? "i" : "d") + line(); break;
        case 6: out_ += std::string("b") + (chance(50) ? "q" : " \n q"); break;
        case 7: out_ += one_of(answers); break;
        case 8: out_ += std::string("4") + (chance(50) ? "q" : " Q"); break;
        case 9: out_ += std::string("t") + " "; break;
        case 10: out_ += chance(50) ? "f" : "x"; break;
        case 11: out_ += "R"; break;
        case 12: out_ += garbage(pick(1, 40)); break;
        default: out_ += " "; break;
        }
    }

    std::mt19937 rng_;
    std::string out_;
};

std::string printable(const std::string &keys) {
    std::string r;
    for (unsigned char c : keys) {
        if (c >= 32 && c < 127 && c != '\\') {
            r += char(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            r += buf;
        }
    }
    return r;
}

// Every setting a run can have: the built-in peer, an empty bus, each fault.
std::vector<std::vector<std::string>> settings() {
    std::vector<std::vector<std::string>> all = {{}, {"--peer", "none"}};
    for (int k = 0; k < board_fault_count; k++)
        all.push_back({"--fault", board_faults[k].name});
    return all;
}

// Whether a run ended by itself with status 0 or 1 and no sanitizer report;
// if not, reports it and saves its keys for a rerun.
// `damage_ok`: the run may also end with status 2 and the message of a bus
// object found damaged while in use.
bool ended_cleanly(const Session &s, int status, const std::string &keys,
                   const std::vector<std::string> &args, long seed, bool damage_ok = false) {
    std::string err = s.stderr_text();
    bool bad = status != 0 && status != 1 &&
               !(damage_ok && status == 2 &&
                 err.find("was damaged while in use: it holds ") != std::string::npos);
    bool sanitizer = err.find("Sanitizer") != std::string::npos ||
                     err.find("runtime error") != std::string::npos;
    if (!bad && !sanitizer) return true;
    std::string file = "/tmp/v16test-fuzz-" + std::to_string(seed) + ".keys";
    if (FILE *f = fopen(file.c_str(), "wb")) {
        fwrite(keys.data(), 1, keys.size(), f);
        fclose(f);
    }
    std::string what;
    for (auto &a : args)
        what += a + " ";
    ADD_FAILURE() << "seed " << seed << " (" << what << "): status " << status << "\nkeys saved in "
                  << file << ": " << printable(keys).substr(0, 2000) << "\nstandard error:\n"
                  << err.substr(0, 4000) << "\nend of the screen:\n"
                  << s.output().substr(s.output().size() > 3000 ? s.output().size() - 3000 : 0);
    return false;
}

class Fuzz : public ::testing::TestWithParam<int> {};

TEST_P(Fuzz, KeyStreamsEndCleanly) {
    std::vector<std::string> args = settings()[size_t(GetParam())];
    long runs = env_number("FUZZ_RUNS", 60);
    long seconds = env_number("FUZZ_SECONDS", 0);
    long first = env_number("FUZZ_SEED", 1) + GetParam() * 1000003L;
    long start = ms_now();
    int done = 0;
    for (long seed = first;; seed++) {
        if (seconds > 0 ? ms_now() - start >= seconds * 1000 : seed - first >= runs) break;
        std::string keys = Stream(unsigned(seed)).make();
        // Half the runs end waits on a key at once, as on a terminal; the
        // others give each wait a short settle time first.
        std::vector<std::string> run_args = args;
        run_args.insert(run_args.end(), {"--settle", seed % 2 ? "0" : "3"});
        Session s(run_args);
        s.send(keys);
        int status = s.finish(60000);
        done++;
        if (!ended_cleanly(s, status, keys, run_args, seed)) return;
    }
    EXPECT_GT(done, 0);
    RecordProperty("runs", done);
}

INSTANTIATE_TEST_SUITE_P(EverySetting, Fuzz, ::testing::Range(0, int(settings().size())));

// Two programs on one shared bus, each given its own stream (the first one
// often goes to target mode first): both end cleanly, and the bus goes with
// them.
TEST(FuzzSharedBus, KeyStreamsOnTwoBoardsEndCleanly) {
    long runs = env_number("FUZZ_RUNS", 60) / 2;
    long seconds = env_number("FUZZ_SECONDS", 0);
    long first = env_number("FUZZ_SEED", 1) + 77000003L;
    long start = ms_now();
    for (long seed = first;; seed++) {
        if (seconds > 0 ? ms_now() - start >= seconds * 1000 : seed - first >= runs) break;
        std::string bus = "fuzz-" + std::to_string(getpid()) + "-" + std::to_string(seed);
        std::string file = "/dev/shm/v16test-" + std::to_string(getuid()) + "-" + bus;
        std::vector<std::string> args = {"--bus", bus, "--settle", seed % 2 ? "0" : "3"};
        std::string keys_a = (seed % 3 ? "sm2\nt6\nqt" : "") + Stream(unsigned(seed)).make();
        std::string keys_b = Stream(unsigned(seed) ^ 0x5bd1e995u).make();
        struct RemoveAtEnd {
            std::string file;
            ~RemoveAtEnd() { unlink(file.c_str()); }
        } cleanup{file}; // declared before the sessions: runs after they are gone
        Session a(args), b(args);
        a.send(keys_a);
        b.send(keys_b);
        a.finish(0); // closes the input; the waits below collect the exits
        b.finish(0);
        int sa = -1, sb = -1;
        for (long end = ms_now() + 60000; (sa < 0 || sb < 0) && ms_now() < end;) {
            if (sa < 0) sa = a.wait_exit(20);
            if (sb < 0) sb = b.wait_exit(20);
        }
        if (!ended_cleanly(a, sa, keys_a, args, seed) || !ended_cleanly(b, sb, keys_b, args, seed))
            return;
        struct stat st;
        ASSERT_NE(lstat(file.c_str(), &st), 0) << "seed " << seed << ": the bus was left behind";
    }
}

// Bytes of a live bus object flipped at random moments, below the boards'
// memory, while two programs run on it (a target and an initiator's
// commands and loop). Each program ends by itself with status 0 or 1, or 2
// after saying that the object was damaged while in use, and no sanitizer
// reports. FLIP_RUNS=N runs N seeds (scripts/fuzz.sh --flip), FLIP_SEED=K
// starts at seed K.
TEST(FuzzSharedBus, BytesFlippedInALiveObjectEndCleanly) {
    long runs = env_number("FLIP_RUNS", 4);
    long first = env_number("FLIP_SEED", 1);
    int damaged = 0;
    for (long seed = first; seed - first < runs; seed++) {
        std::string bus = "flip-" + std::to_string(getpid()) + "-" + std::to_string(seed);
        std::string file = "/dev/shm/v16test-" + std::to_string(getuid()) + "-" + bus;
        std::vector<std::string> args = {"--bus", bus, "--settle", "1000"};
        std::string keys_a = "sm2\nt6\nqt";
        std::string keys_b = "e00\n e08\n e0a\n lr";
        struct RemoveAtEnd {
            std::string file;
            ~RemoveAtEnd() { unlink(file.c_str()); }
        } cleanup{file};
        Session a(args);
        a.send(keys_a);
        ASSERT_TRUE(a.expect("target mode")) << a.output();
        Session b(args);
        b.send(keys_b);
        a.finish(0);
        b.finish(0);
        std::mt19937 rng{unsigned(seed)};
        int fd = open(file.c_str(), O_RDWR);
        void *p =
            fd < 0 ? MAP_FAILED
                   : mmap(nullptr, offsetof(Sim, mem), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (fd >= 0) close(fd);
        int sa = -1, sb = -1;
        for (long end = ms_now() + 60000; (sa < 0 || sb < 0) && ms_now() < end;) {
            if (p != MAP_FAILED && rng() % 2 == 0) {
                auto *bytes = static_cast<uint8_t *>(p);
                bytes[rng() % offsetof(Sim, trace)] ^= uint8_t(1u << (rng() % 8));
            }
            if (sa < 0) sa = a.wait_exit(5);
            if (sb < 0) sb = b.wait_exit(5);
        }
        if (p != MAP_FAILED) munmap(p, offsetof(Sim, mem));
        if (!ended_cleanly(a, sa, keys_a, args, seed, true) ||
            !ended_cleanly(b, sb, keys_b, args, seed, true))
            return;
        damaged += (sa == 2) + (sb == 2);
    }
    RecordProperty("damaged", damaged); // programs that ended on a damaged object
}

} // namespace
