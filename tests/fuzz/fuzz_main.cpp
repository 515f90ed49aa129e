// A small engine for LLVMFuzzerTestOneInput targets, for a toolchain without
// libFuzzer. It replays every file it is given (files, or directories of
// them), then, with --runs or --seconds, mutates that corpus at random. When
// the code under test was built with -fsanitize-coverage=trace-pc, mutants
// that reach new edges join the corpus (and --out, when given); otherwise the
// mutation is blind. An input that crashes the target (a sanitizer report, a
// signal, or a run longer than --timeout) is written to "crash-<hash>" in
// --crashes, else --out, else the current directory, and the process fails.
//
//   fuzz_json_reader [--runs N] [--seconds S] [--seed N] [--max-len N] [--timeout S]
//                    [--out DIR] [--crashes DIR] [--dict FILE] PATH...
//   fuzz_json_reader --merge DIR PATH...
//
// --merge replays the inputs smallest first and copies into DIR those that
// reach an edge none before them reached: a small corpus covering the same.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

// g++ links UBSan as a runtime of its own, which does not run ASan's death
// callback: let it abort instead, so the SIGABRT handler saves the input.
extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:abort_on_error=1";
}

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- coverage

constexpr std::size_t kMapSize = 1 << 16;
std::array<std::uint8_t, kMapSize> g_hits{};
std::uintptr_t g_prev = 0;
bool g_covered = false;  // any edge recorded at all: the build is instrumented

}  // namespace

// Called at every basic block of code built with -fsanitize-coverage=trace-pc.
// Edges are hashed AFL-style from the previous and the current block.
extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uintptr_t cur = (pc ^ (pc >> 17)) * 0x9E3779B1u;
    std::size_t edge = (cur ^ g_prev) & (kMapSize - 1);
    if (g_hits[edge] != 0xFF) ++g_hits[edge];
    g_prev = cur >> 1;
}

namespace {

// Hit counts in AFL's buckets, so a loop running longer counts as new only
// when it crosses a bucket.
std::uint8_t bucket(std::uint8_t n) {
    if (n <= 3) return n;
    if (n < 8) return 4;
    if (n < 16) return 8;
    if (n < 32) return 16;
    if (n < 128) return 32;
    return 128;
}

std::array<std::uint8_t, kMapSize> g_seen{};

// Folds this run's hits into what was seen; true when something was new: a
// new hit-count bucket, or with edges_only a new edge.
bool take_coverage(bool edges_only = false) {
    bool fresh = false;
    for (std::size_t i = 0; i < kMapSize; ++i) {
        if (!g_hits[i]) continue;
        g_covered = true;
        std::uint8_t b = bucket(g_hits[i]);
        if (edges_only ? !g_seen[i] : !(g_seen[i] & b)) {
            g_seen[i] |= b;
            fresh = true;
        }
        g_hits[i] = 0;
    }
    g_prev = 0;
    return fresh;
}

std::size_t edges_seen() {
    return static_cast<std::size_t>(
        std::count_if(g_seen.begin(), g_seen.end(), [](std::uint8_t b) { return b != 0; }));
}

// ---------------------------------------------------------------- crashes

const Bytes* g_current = nullptr;
std::string g_crash_dir = ".";

std::uint64_t fnv1a(const Bytes& b) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Async-signal-safe enough for a process that is about to die: no allocation
// after the name is formatted into a fixed buffer.
void save_current(const char* why) {
    if (!g_current) return;
    const Bytes& in = *g_current;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/crash-%016llx", g_crash_dir.c_str(),
                  static_cast<unsigned long long>(fnv1a(in)));
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        std::size_t off = 0;
        while (off < in.size()) {
            ssize_t n = ::write(fd, in.data() + off, in.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    char line[4352];
    int n = std::snprintf(line, sizeof line, "\nfuzz: %s; input (%zu bytes) saved as %s\n", why,
                          in.size(), path);
    if (n > 0) (void)!::write(2, line, static_cast<std::size_t>(std::min<int>(n, sizeof line)));
    // The bytes themselves, escaped, for a CI log that keeps no files.
    static const char hex[] = "0123456789abcdef";
    std::size_t shown = std::min<std::size_t>(in.size(), 1024);
    for (std::size_t i = 0; i < shown; ++i) {
        std::uint8_t c = in[i];
        char e[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        if (c >= 0x20 && c < 0x7F && c != '\\')
            (void)!::write(2, &c, 1);
        else
            (void)!::write(2, e, 4);
    }
    (void)!::write(2, "\n", 1);
}

void on_sanitizer_death() {
    save_current("sanitizer report");
}

void on_signal(int sig) {
    save_current(sig == SIGALRM ? "run took longer than --timeout" : strsignal(sig));
    if (sig == SIGALRM) ::_exit(70);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// ---------------------------------------------------------------- mutation

struct Options {
    std::uint64_t runs = 0;
    double seconds = 0;
    std::uint64_t seed = 1;
    std::size_t max_len = 4096;
    unsigned timeout = 25;
    std::string out;
    std::string crashes;
    std::string dict;
    std::string merge;
    std::vector<std::string> paths;
};

// Dictionary lines: one token each, "\xNN", "\n", "\t" and "\\" escaped.
std::vector<Bytes> read_dict(const std::string& path) {
    std::vector<Bytes> tokens;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        Bytes t;
        for (std::size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (c != '\\' || i + 1 >= line.size()) {
                t.push_back(static_cast<std::uint8_t>(c));
                continue;
            }
            char e = line[++i];
            if (e == 'n') {
                t.push_back('\n');
            } else if (e == 't') {
                t.push_back('\t');
            } else if (e == 'x' && i + 2 < line.size()) {
                t.push_back(
                    static_cast<std::uint8_t>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                t.push_back(static_cast<std::uint8_t>(e));
            }
        }
        if (!t.empty()) tokens.push_back(std::move(t));
    }
    return tokens;
}

class Mutator {
  public:
    Mutator(std::uint64_t seed, std::size_t max_len, std::vector<Bytes> dict)
        : rng_(seed), max_len_(max_len), dict_(std::move(dict)) {}

    Bytes mutate(const std::vector<Bytes>& corpus) {
        Bytes b = corpus.empty() ? Bytes{} : corpus[pick(corpus.size())];
        int rounds = 1 + static_cast<int>(pick(4));
        for (int i = 0; i < rounds; ++i) step(b, corpus);
        if (b.size() > max_len_) b.resize(max_len_);
        return b;
    }

  private:
    std::size_t pick(std::size_t n) {
        return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0;
    }

    void step(Bytes& b, const std::vector<Bytes>& corpus) {
        static const std::uint64_t interesting[] = {
            0,      1,      0x7F,    0x80,       0xFF,       0x100,     0x7FFF,
            0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
        static const char* const numbers[] = {"0",
                                              "-1",
                                              "-0",
                                              "1e309",
                                              "-1e309",
                                              "1e-400",
                                              "9223372036854775807",
                                              "9223372036854775808",
                                              "-9223372036854775809",
                                              "18446744073709551615",
                                              "18446744073709551616",
                                              "4294967296",
                                              "65536",
                                              "256",
                                              "0.0",
                                              "1.5e+16"};
        switch (pick(b.empty() ? 3 : 10)) {
            case 0: {  // insert random bytes
                std::size_t at = pick(b.size() + 1), n = 1 + pick(8);
                Bytes r(n);
                for (auto& c : r) c = static_cast<std::uint8_t>(pick(256));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), r.begin(), r.end());
                break;
            }
            case 1:  // dictionary token
            case 2: {
                if (dict_.empty()) return step_bytes(b);
                const Bytes& t = dict_[pick(dict_.size())];
                std::size_t at = pick(b.size() + 1);
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), t.begin(), t.end());
                break;
            }
            case 3:  // flip a bit
                b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
                break;
            case 4:  // random byte
                b[pick(b.size())] = static_cast<std::uint8_t>(pick(256));
                break;
            case 5: {  // interesting integer, 1, 2 or 4 bytes little-endian
                std::uint64_t v = interesting[pick(std::size(interesting))];
                std::size_t w = std::size_t{1} << pick(3), at = pick(b.size());
                for (std::size_t i = 0; i < w && at + i < b.size(); ++i)
                    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
                break;
            }
            case 6: {  // delete a range
                std::size_t at = pick(b.size()),
                            n = 1 + pick(std::min<std::size_t>(16, b.size() - at));
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                        b.begin() + static_cast<std::ptrdiff_t>(at + n));
                break;
            }
            case 7: {  // duplicate a range
                std::size_t at = pick(b.size()),
                            n = 1 + pick(std::min<std::size_t>(32, b.size() - at));
                Bytes r(b.begin() + static_cast<std::ptrdiff_t>(at),
                        b.begin() + static_cast<std::ptrdiff_t>(at + n));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), r.begin(),
                         r.end());
                break;
            }
            case 8: {  // splice: this input's head, another's tail
                if (corpus.empty()) return step_bytes(b);
                const Bytes& o = corpus[pick(corpus.size())];
                if (o.empty()) return;
                b.resize(pick(b.size() + 1));
                std::size_t from = pick(o.size());
                b.insert(b.end(), o.begin() + static_cast<std::ptrdiff_t>(from), o.end());
                break;
            }
            default: {  // replace a run of digits with an edge-case number
                std::size_t at = pick(b.size());
                while (at < b.size() && !(b[at] >= '0' && b[at] <= '9')) ++at;
                std::size_t end = at;
                while (end < b.size() && ((b[end] >= '0' && b[end] <= '9') || b[end] == '.' ||
                                          b[end] == '-' || b[end] == 'e'))
                    ++end;
                std::string_view n = numbers[pick(std::size(numbers))];
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                        b.begin() + static_cast<std::ptrdiff_t>(end));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), n.begin(), n.end());
                break;
            }
        }
    }
    void step_bytes(Bytes& b) {
        if (b.empty())
            b.push_back(static_cast<std::uint8_t>(pick(256)));
        else
            b[pick(b.size())] = static_cast<std::uint8_t>(pick(256));
    }

    std::mt19937_64 rng_;
    std::size_t max_len_;
    std::vector<Bytes> dict_;
};

// ---------------------------------------------------------------- driver

bool read_file(const fs::path& p, Bytes& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

void run_one(const Bytes& input, unsigned timeout) {
    g_current = &input;
    if (timeout) ::alarm(timeout);
    // A copy in memory of exactly its size, so reads past the end are caught.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() ? input.size() : 1]);
    if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
    LLVMFuzzerTestOneInput(input.empty() ? nullptr : copy.get(), input.size());
    if (timeout) ::alarm(0);
    g_current = nullptr;
}

int merge(std::vector<fs::path> files, const Options& opt) {
    std::error_code ec;
    std::stable_sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return fs::file_size(a) < fs::file_size(b);
    });
    fs::create_directories(opt.merge);
    std::size_t kept = 0;
    for (const auto& f : files) {
        Bytes b;
        if (!read_file(f, b)) continue;
        run_one(b, opt.timeout);
        if (!take_coverage(true)) continue;
        char name[32];
        std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fnv1a(b)));
        fs::copy_file(f, fs::path(opt.merge) / name, fs::copy_options::overwrite_existing, ec);
        ++kept;
    }
    if (!g_covered) {
        std::fprintf(stderr, "fuzz: --merge needs a build with coverage\n");
        return 2;
    }
    std::printf("fuzz: kept %zu of %zu inputs, %zu edges\n", kept, files.size(), edges_seen());
    return 0;
}

[[noreturn]] void usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--runs N] [--seconds S] [--seed N] [--max-len N] [--timeout S]\n"
                 "          [--out DIR] [--crashes DIR] [--dict FILE] PATH...\n"
                 "       %s --merge DIR PATH...\n",
                 argv0, argv0);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(argv[0]);
            return argv[++i];
        };
        if (a == "--runs")
            o.runs = std::strtoull(value(), nullptr, 10);
        else if (a == "--seconds")
            o.seconds = std::strtod(value(), nullptr);
        else if (a == "--seed")
            o.seed = std::strtoull(value(), nullptr, 10);
        else if (a == "--max-len")
            o.max_len = std::strtoull(value(), nullptr, 10);
        else if (a == "--timeout")
            o.timeout = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
        else if (a == "--out")
            o.out = value();
        else if (a == "--crashes")
            o.crashes = value();
        else if (a == "--dict")
            o.dict = value();
        else if (a == "--merge")
            o.merge = value();
        else if (a.starts_with("--"))
            usage(argv[0]);
        else
            o.paths.emplace_back(a);
    }
    if (o.paths.empty()) usage(argv[0]);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    if (!opt.out.empty()) fs::create_directories(opt.out);
    g_crash_dir = !opt.crashes.empty() ? opt.crashes : !opt.out.empty() ? opt.out : ".";
    fs::create_directories(g_crash_dir);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(on_sanitizer_death);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM}) ::signal(sig, on_signal);

    // Replay, in name order so a failure is reproducible by its file.
    std::vector<fs::path> files;
    for (const auto& p : opt.paths) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            for (const auto& e : fs::recursive_directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
        } else if (fs::is_regular_file(p, ec)) {
            files.emplace_back(p);
        } else {
            std::fprintf(stderr, "fuzz: %s: no such file or directory\n", p.c_str());
            return 2;
        }
    }
    std::sort(files.begin(), files.end());
    if (!opt.merge.empty()) return merge(files, opt);
    std::vector<Bytes> corpus;
    for (const auto& f : files) {
        Bytes b;
        if (!read_file(f, b)) {
            std::fprintf(stderr, "fuzz: cannot read %s\n", f.c_str());
            return 2;
        }
        run_one(b, opt.timeout);
        take_coverage();
        corpus.push_back(std::move(b));
    }
    std::printf("fuzz: replayed %zu inputs\n", files.size());

    if (opt.runs == 0 && opt.seconds <= 0) return 0;
    Mutator mutator(opt.seed, opt.max_len,
                    opt.dict.empty() ? std::vector<Bytes>{} : read_dict(opt.dict));
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(opt.seconds > 0 ? opt.seconds : 1e9));
    std::uint64_t n = 0;
    std::size_t added = 0;
    while ((opt.runs == 0 || n < opt.runs) && std::chrono::steady_clock::now() < deadline) {
        Bytes b = mutator.mutate(corpus);
        run_one(b, opt.timeout);
        ++n;
        if (take_coverage()) {
            if (!opt.out.empty()) {
                char name[32];
                std::snprintf(name, sizeof name, "%016llx",
                              static_cast<unsigned long long>(fnv1a(b)));
                std::ofstream(fs::path(opt.out) / name, std::ios::binary)
                    .write(reinterpret_cast<const char*>(b.data()),
                           static_cast<std::streamsize>(b.size()));
            }
            corpus.push_back(std::move(b));
            ++added;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("fuzz: %llu mutated runs in %.1f s (%s), %zu edges, %zu inputs added\n",
                static_cast<unsigned long long>(n), secs, g_covered ? "coverage-guided" : "blind",
                edges_seen(), added);
    return 0;
}
