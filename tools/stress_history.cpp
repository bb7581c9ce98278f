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

#include "cpus.h"
#include "lab_table.h"
#include "linear_viscoelastic_model.h"

namespace {

using lvm_tool::escaped;
using lvm_tool::parse_number;
using lvm_tool::Parsed;
using lvm_tool::quoted;
using lvm_tool::Role;
using lvm_tool::TableReader;
using lvm_tool::trim;

constexpr int exit_bad_input = 2;
constexpr int exit_failure = 1;

const char usage[] = "usage: stress_history --viscosity ETA --modulus E [--delimiter C]\n"
                     "                      [--columns time=NAME,strain=NAME] [FILE]\n"
                     "       stress_history --help | --version\n"
                     "\n"
                     "Stress history of a Maxwell element (spring E in series with dashpot ETA,\n"
                     "relaxation time ETA/E) driven by the strain history in FILE, integrated\n"
                     "with the trapezoidal rule from an unstressed start.\n"
                     "\n"
                     "FILE holds time and strain columns as labs write them: UTF-8 with or\n"
                     "without a byte-order mark, ',', ';' or tab between fields (detected, or\n"
                     "given with --delimiter), blank and '#' lines skipped, quoted fields,\n"
                     "trailing separators; decimal commas are refused.  A header names the\n"
                     "columns (t or time, strain or eps; any order, other columns ignored),\n"
                     "and a unit in it or in a units row under it is applied: time in s, ms,\n"
                     "min or h becomes seconds, strain in % or microstrain a fraction.  A file\n"
                     "without a header is read by position: time, then strain.  --columns\n"
                     "names the columns to read where the header's names are others.\n"
                     "With no FILE, or '-', standard input is\n"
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

// Reads all of `fd` in blocks through the reader: one pass over the bytes,
// whether they come from a file or a pipe.
void read_history(int fd, TableReader &reader, const std::string &name)
{
    constexpr std::size_t block = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[block]);
    for (;;) {
        const ssize_t got = read(fd, buffer.get(), block);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail(exit_failure, escaped(name) + ": read error: " + std::strerror(errno));
        }
        if (got == 0)
            break;
        if (!reader.feed(buffer.get(), static_cast<std::size_t>(got)))
            fail(exit_bad_input, reader.error());
    }
    if (!reader.finish())
        fail(exit_bad_input, reader.error());
}

// The input, opened: standard input for no FILE or '-'.  Anything that
// cannot be read as a file is bad input, exit status 2.
int open_input(const char *file, std::string &name)
{
    if (!file || std::strcmp(file, "-") == 0) {
        name = "<stdin>";
        struct stat st;
        if (fstat(STDIN_FILENO, &st) == 0 && S_ISDIR(st.st_mode))
            fail(exit_bad_input, "<stdin>: is a directory");
        if (isatty(STDIN_FILENO))
            std::fputs("stress_history: reading time,strain rows from standard input "
                       "(end with Ctrl-D)\n",
                       stderr);
        return STDIN_FILENO;
    }
    name = file;
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(exit_bad_input, escaped(name) + ": cannot open: " + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        fail(exit_bad_input, escaped(name) + ": is a directory");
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

void write_all(const char *p, const char *end)
{
    while (p < end) {
        const ssize_t put = write(STDOUT_FILENO, p, static_cast<std::size_t>(end - p));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            fail(exit_failure,
                 std::string("error writing standard output: ") + std::strerror(errno));
        p += put;
    }
}

// Rows first .. last-1 as CSV text at `out`; returns the end.  A row takes
// at most 3 * 24 + 3 bytes: -2.2250738585072014e-308 is the longest
// shortest form.
constexpr std::size_t longest_row = 3 * 24 + 3;
// A NaN prints as "nan" whatever its sign: IEEE 754 leaves the sign of a
// NaN result open, and operand order, which differs between builds, decides
// it; it is not part of the result.
char *number(char *out, double x)
{
    if (std::isnan(x)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    return std::to_chars(out, out + 24, x).ptr;
}

char *format_rows(const double *time, const double *strain, const double *stress, std::size_t first,
                  std::size_t last, char *out)
{
    for (std::size_t k = first; k < last; ++k) {
        out = number(out, time[k]);
        *out++ = ',';
        out = number(out, strain[k]);
        *out++ = ',';
        out = number(out, stress[k]);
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
    const unsigned threads = n < 4 * slice ? 1u : std::min(8u, lvm::usable_cpus());
    std::vector<std::unique_ptr<char[]>> text(threads);
    std::vector<char *> ends(threads);
    for (auto &t : text)
        t.reset(new char[slice * longest_row]);
    for (std::size_t round = 0; round < n; round += threads * slice) {
        const auto format = [&](unsigned w) {
            const std::size_t first = std::min(n, round + w * slice);
            ends[w] =
                format_rows(time, strain, stress, first, std::min(n, first + slice), text[w].get());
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
    char separator = 0;  // detected from the input
    std::vector<std::pair<Role, std::string>> named;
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
        } else if (options && arg == "--version") {
            std::printf("stress_history %d.%d.%d\n", LINEAR_VISCOELASTIC_MODEL_VERSION_MAJOR,
                        LINEAR_VISCOELASTIC_MODEL_VERSION_MINOR,
                        LINEAR_VISCOELASTIC_MODEL_VERSION_PATCH);
            return 0;
        } else if (auto d = options ? value_of("--delimiter") : std::nullopt) {
            const std::string_view given = *d ? *d : "";
            if (given == "," || given == ";" || given == "\t" || given == "\\t")
                separator = given == ";" ? ';' : given == "," ? ',' : '\t';
            else
                fail(exit_bad_input,
                     "--delimiter must be ',', ';' or a tab" + std::string(try_help));
        } else if (auto c = options ? value_of("--columns") : std::nullopt) {
            std::string error;
            if (!*c || !lvm_tool::parse_named(*c, named, error))
                fail(exit_bad_input, (*c ? error : "--columns needs ROLE=NAME pairs") + try_help);
        } else if (auto v = options ? value_of("--viscosity") : std::nullopt) {
            viscosity = parse_constant("--viscosity", *v);
        } else if (auto m = options ? value_of("--modulus") : std::nullopt) {
            modulus = parse_constant("--modulus", *m);
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            fail(exit_bad_input, "unknown option " + quoted(arg) + try_help);
        } else if (file) {
            fail(exit_bad_input,
                 "more than one input file (" + quoted(file) + " and " + quoted(arg) + ")");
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
        TableReader h(name, separator, {{Role::time, Role::strain}, {}, named, 0});
        read_history(fd, h, name);
        if (fd != STDIN_FILENO)
            close(fd);
        const double *time = h.columns[0].values.data(), *strain = h.columns[1].values.data();

        const model_fn model = bind_library();
        const auto n = static_cast<int32_t>(h.rows());
        double *stress = model(strain, time, n, *viscosity, *modulus);

        // Everything is parsed and computed before the first byte goes out.
        const std::string_view header = "time,strain,stress\n";
        write_all(header.data(), header.data() + header.size());
        write_rows(time, strain, stress, static_cast<std::size_t>(n));
        delete[] stress;
    } catch (const std::bad_alloc &) {
        fail(exit_failure, "out of memory");
    }
    return 0;
}
