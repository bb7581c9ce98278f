// stress_history: read a time,strain CSV history, write time,strain,stress.
//
// The library is bound at run time by name, as a user's own program would:
// from $LINEAR_VISCOELASTIC_MODEL_LIBRARY if set, else the loader finds
// linear_viscoelastic_model.so through this program's run path (beside it in
// the build tree, ../lib once installed) or the usual search.
//
// Input is read in large blocks and split in place; numbers go in and out
// through std::from_chars and std::to_chars, the shortest form that reads
// back to the same bits.  The samples are the only memory that grows with
// the input: 24 bytes a row (time, strain, stress).

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int exit_bad_input = 2;
constexpr int exit_failure = 1;

const char usage[] =
    "usage: stress_history --viscosity ETA --modulus E [FILE]\n"
    "\n"
    "Stress history of a Maxwell element (spring E in series with dashpot ETA,\n"
    "relaxation time ETA/E) driven by the strain history in FILE, integrated\n"
    "with the trapezoidal rule from an unstressed start.\n"
    "\n"
    "FILE holds 'time,strain' rows; blank lines are skipped, and the first\n"
    "other line may be a header.  With no FILE, or '-', standard input is\n"
    "read; '--' ends the options.  Output is 'time,strain,stress' CSV on\n"
    "standard output, every number in the shortest form that reads back to\n"
    "the same double (0.55, not 0.55000000000000004).  ETA and E are rounded\n"
    "to single precision, as the library takes them.\n"
    "\n"
    "The library is $LINEAR_VISCOELASTIC_MODEL_LIBRARY if set, else\n"
    "linear_viscoelastic_model.so found by the dynamic loader.\n"
    "\n"
    "Exit status: 0 on success, 2 on bad options or input, 1 on other failures.\n";

const char try_help[] = "\nTry 'stress_history --help'.";

[[noreturn]] void fail(int status, const std::string &message)
{
    const std::string line = "stress_history: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::exit(status);
}

// A field as it may be shown in a message: at most 40 bytes of it, bytes
// that would not print (a NUL, a control character, non-ASCII) as \xHH, and
// a note when it was cut.  A message must not echo a megabyte-long line, nor
// hide a NUL that makes "0.1\0" look like "0.1".
std::string quoted(std::string_view field)
{
    constexpr std::size_t shown = 40;
    std::string out = "'";
    for (const char c : field.substr(0, shown)) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '\\' || c == '\'') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    out += '\'';
    if (field.size() > shown)
        out += " (cut; " + std::to_string(field.size()) + " bytes in all)";
    return out;
}

// The white space around fields: blanks, tabs, and the \r of CRLF files.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

enum class Parsed { ok, malformed, out_of_range };

// A whole field as a double, in the C locale's syntax: an optional sign
// (from_chars takes '-' only, so a '+' is taken here, once), a decimal or
// "inf"/"nan" as strtod spells them.  Out-of-range decimals are refused
// rather than turned into 0 or inf.
Parsed parse_number(std::string_view field, double &value)
{
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1);
        if (!field.empty() && (field.front() == '-' || field.front() == '+'))
            return Parsed::malformed;
    }
    const char *end = field.data() + field.size();
    const auto [stop, ec] = std::from_chars(field.data(), end, value);
    if (field.empty() || stop != end)
        return Parsed::malformed;
    if (ec == std::errc::result_out_of_range)
        return Parsed::out_of_range;
    return ec == std::errc() ? Parsed::ok : Parsed::malformed;
}

float parse_constant(const char *option, const char *text)
{
    const std::string name = option;
    if (!text)
        fail(exit_bad_input, name + " needs a value" + try_help);
    double value;
    switch (parse_number(trim(text), value)) {
    case Parsed::malformed:
        fail(exit_bad_input, name + ": " + quoted(text) + " is not a number");
    case Parsed::out_of_range:
        fail(exit_bad_input, name + ": " + quoted(text) + " is out of range");
    case Parsed::ok:
        break;
    }
    const float narrow = static_cast<float>(value);
    if (std::isfinite(value) && !std::isfinite(narrow))
        fail(exit_bad_input, name + ": " + quoted(text) + " does not fit single precision");
    if (value != 0 && narrow == 0)
        fail(exit_bad_input, name + ": " + quoted(text) + " rounds to 0 in single precision");
    return narrow;
}

// One growing array of doubles.  realloc, not std::vector: once the array
// is large the C library moves it by remapping pages rather than copying,
// and the spare capacity is address space that is never touched, so the
// memory in use stays 8 bytes a sample.
class Samples {
public:
    Samples() = default;
    Samples(const Samples &) = delete;
    Samples &operator=(const Samples &) = delete;
    ~Samples() { std::free(data_); }

    void push(double x)
    {
        if (size_ == capacity_) {
            capacity_ = capacity_ ? 2 * capacity_ : 4096;
            void *grown = std::realloc(data_, capacity_ * sizeof(double));
            if (!grown)
                throw std::bad_alloc();
            data_ = static_cast<double *>(grown);
        }
        data_[size_++] = x;
    }
    const double *data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    double *data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

struct History {
    Samples time, strain;
};

std::string at(const std::string &name, long line) { return name + ":" + std::to_string(line); }

// Reads all of `fd` in blocks, handing each complete line (without its
// newline) to `line`; a last line without a newline counts too.
template <typename OnLine>
void for_each_line(int fd, const std::string &name, OnLine &&line)
{
    std::size_t capacity = 1 << 20, held = 0;
    char *buffer = static_cast<char *>(std::malloc(capacity));
    if (!buffer)
        throw std::bad_alloc();
    for (;;) {
        if (held == capacity) {  // one line fills the buffer: make room
            capacity *= 2;
            char *grown = static_cast<char *>(std::realloc(buffer, capacity));
            if (!grown)
                throw std::bad_alloc();
            buffer = grown;
        }
        const ssize_t got = read(fd, buffer + held, capacity - held);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail(exit_failure, name + ": read error: " + std::strerror(errno));
        }
        if (got == 0)
            break;
        const std::size_t end = held + static_cast<std::size_t>(got);
        std::size_t start = 0;
        for (const char *nl; (nl = static_cast<const char *>(
                                  std::memchr(buffer + start, '\n', end - start)));) {
            const auto stop = static_cast<std::size_t>(nl - buffer);
            line(std::string_view(buffer + start, stop - start));
            start = stop + 1;
        }
        held = end - start;
        std::memmove(buffer, buffer + start, held);
    }
    if (held)
        line(std::string_view(buffer, held));
    std::free(buffer);
}

// The common line, "number,number" with optional spaces, in one pass; false
// for anything else, which the careful path below then reads and names.
bool plain_row(std::string_view line, double &t, double &eps)
{
    const char *p = line.data(), *end = p + line.size();
    const auto number = [&](double &x) {
        while (p < end && is_space(*p))
            ++p;
        if (p < end && *p == '+')  // the careful path handles "+-1" and the like
            return false;
        const auto [stop, ec] = std::from_chars(p, end, x);
        if (ec != std::errc() || stop == p)
            return false;
        for (p = stop; p < end && is_space(*p);)
            ++p;
        return true;
    };
    if (!number(t) || p == end || *p++ != ',' || !number(eps))
        return false;
    return p == end;
}

void read_history(int fd, const std::string &name, History &h)
{
    long number = 0;
    bool first = true;  // no line but blank ones yet
    for_each_line(fd, name, [&](std::string_view raw) {
        ++number;
        double t, eps;
        if (plain_row(raw, t, eps)) {
            if (h.time.size() == static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
                fail(exit_bad_input, at(name, number) + ": more than 2147483647 samples");
            first = false;
            h.time.push(t);
            h.strain.push(eps);
            return;
        }
        const std::string_view text = trim(raw);
        if (text.empty())
            return;  // blank lines carry nothing
        const auto commas = std::count(text.begin(), text.end(), ',');
        if (commas != 1)
            fail(exit_bad_input, at(name, number) + ": expected 2 columns (time,strain), found " +
                                     std::to_string(commas + 1));
        const auto comma = text.find(',');
        const std::string_view fields[] = {trim(text.substr(0, comma)), trim(text.substr(comma + 1))};
        double values[2];
        const Parsed got[] = {parse_number(fields[0], values[0]), parse_number(fields[1], values[1])};
        // A header is allowed as the first line that is not blank: one
        // with no number in it.
        const bool header = first && got[0] == Parsed::malformed && got[1] == Parsed::malformed;
        first = false;
        if (header)
            return;
        const char *column[] = {"column 1 (time)", "column 2 (strain)"};
        for (int c = 0; c < 2; ++c)
            if (got[c] != Parsed::ok)
                fail(exit_bad_input, at(name, number) + ": malformed or out-of-range number " +
                                         quoted(fields[c]) + " in " + column[c]);
        if (h.time.size() == static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
            fail(exit_bad_input, at(name, number) + ": more than 2147483647 samples");
        h.time.push(values[0]);
        h.strain.push(values[1]);
    });
    if (h.time.size() == 0)
        fail(exit_bad_input, name + ": no data: the file is empty or holds only a header");
}

// The input, opened: standard input for no FILE or '-'.  Anything that
// cannot be read as a file is bad input, exit status 2.
int open_input(const char *file, std::string &name)
{
    if (!file || std::strcmp(file, "-") == 0) {
        name = "<stdin>";
        if (isatty(STDIN_FILENO))
            std::fputs("stress_history: reading time,strain rows from standard input "
                       "(end with Ctrl-D)\n",
                       stderr);
        return STDIN_FILENO;
    }
    name = file;
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(exit_bad_input, name + ": cannot open: " + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        fail(exit_bad_input, name + ": is a directory");
    return fd;
}

using model_fn = double *(*)(const double *, const double *, int32_t, float, float);

model_fn bind_library()
{
    const char *env = std::getenv("LINEAR_VISCOELASTIC_MODEL_LIBRARY");
    const char *path = env && *env ? env : "linear_viscoelastic_model.so";
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        fail(exit_failure, std::string("cannot load the library: ") + dlerror());
    auto fn = reinterpret_cast<model_fn>(dlsym(lib, "linear_viscoelastic_model"));
    if (!fn)
        fail(exit_failure, std::string(path) + ": " + dlerror());
    return fn;  // the library stays loaded until exit
}

// CPUs this process may run on (taskset and cgroups can make them fewer
// than the machine has).
unsigned usable_cpus()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

void write_all(const char *p, const char *end)
{
    while (p < end) {
        const ssize_t put = write(STDOUT_FILENO, p, static_cast<std::size_t>(end - p));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            fail(exit_failure, std::string("error writing standard output: ") + std::strerror(errno));
        p += put;
    }
}

// Rows first .. last-1 as CSV text at `out`; returns the end.  A row takes
// at most 3 * 24 + 3 bytes: -2.2250738585072014e-308 is the longest
// shortest form.
constexpr std::size_t longest_row = 3 * 24 + 3;
char *format_rows(const double *time, const double *strain, const double *stress,
                  std::size_t first, std::size_t last, char *out)
{
    for (std::size_t k = first; k < last; ++k) {
        out = std::to_chars(out, out + 24, time[k]).ptr;
        *out++ = ',';
        out = std::to_chars(out, out + 24, strain[k]).ptr;
        *out++ = ',';
        out = std::to_chars(out, out + 24, stress[k]).ptr;
        *out++ = '\n';
    }
    return out;
}

// Writes the rows, formatted on several threads when there are many: the
// shortest form costs tens of nanoseconds a number, most of the run.  Work
// goes in rounds of one slice per thread, written in order, so the text in
// memory at once is a few megabytes whatever the length.
void write_rows(const double *time, const double *strain, const double *stress, std::size_t n)
{
    constexpr std::size_t slice = 1 << 14;
    const unsigned threads =
        n < 4 * slice ? 1u : std::min(8u, usable_cpus());
    std::vector<std::unique_ptr<char[]>> text(threads);
    std::vector<char *> ends(threads);
    for (auto &t : text)
        t.reset(new char[slice * longest_row]);
    for (std::size_t round = 0; round < n; round += threads * slice) {
        const auto format = [&](unsigned w) {
            const std::size_t first = std::min(n, round + w * slice);
            ends[w] = format_rows(time, strain, stress, first, std::min(n, first + slice),
                                  text[w].get());
        };
        std::vector<std::thread> helpers;
        for (unsigned w = 1; w < threads; ++w) {
            try {
                helpers.emplace_back(format, w);
            } catch (const std::system_error &) {
                format(w);  // no thread to be had: this one does it
            }
        }
        format(0);
        for (std::thread &th : helpers)
            th.join();
        for (unsigned w = 0; w < threads; ++w)
            write_all(text[w].get(), ends[w]);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    std::optional<float> viscosity, modulus;
    const char *file = nullptr;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value_of = [&](std::string_view option) -> std::optional<const char *> {
            if (arg == option)
                return i + 1 < argc ? argv[++i] : nullptr;
            if (arg.size() > option.size() && arg.substr(0, option.size()) == option &&
                arg[option.size()] == '=')
                return argv[i] + option.size() + 1;
            return std::nullopt;
        };
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "--help" || arg == "-h")) {
            std::fputs(usage, stdout);
            return 0;
        } else if (auto v = options ? value_of("--viscosity") : std::nullopt) {
            viscosity = parse_constant("--viscosity", *v);
        } else if (auto m = options ? value_of("--modulus") : std::nullopt) {
            modulus = parse_constant("--modulus", *m);
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            fail(exit_bad_input, "unknown option " + quoted(arg) + try_help);
        } else if (file) {
            fail(exit_bad_input, "more than one input file (" + quoted(file) + " and " +
                                     quoted(arg) + ")");
        } else {
            file = argv[i];
        }
    }
    if (!viscosity)
        fail(exit_bad_input, std::string("missing --viscosity ETA") + try_help);
    if (!modulus)
        fail(exit_bad_input, std::string("missing --modulus E") + try_help);

    try {
        std::string name;
        const int fd = open_input(file, name);
        History h;
        read_history(fd, name, h);
        if (fd != STDIN_FILENO)
            close(fd);

        const model_fn model = bind_library();
        const auto n = static_cast<int32_t>(h.time.size());
        double *stress = model(h.strain.data(), h.time.data(), n, *viscosity, *modulus);

        // Everything is parsed and computed before the first byte goes out.
        const std::string_view header = "time,strain,stress\n";
        write_all(header.data(), header.data() + header.size());
        write_rows(h.time.data(), h.strain.data(), stress, static_cast<std::size_t>(n));
        delete[] stress;
    } catch (const std::bad_alloc &) {
        fail(exit_failure, "out of memory");
    }
    return 0;
}
