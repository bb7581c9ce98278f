// The stress_history tool's reader of time,strain tables, by the package's
// one reading rule (the same rule as the Python package's read_table):
//
//  - UTF-8, with or without a byte-order mark;
//  - blank lines and lines starting with '#' are skipped;
//  - the separator is ',', ';' or a tab: given, or taken from the first line
//    that is not skipped (a tab if it holds one, else ';' if it holds one,
//    else ',');
//  - the first line may be a header and the next a units row: lines in
//    which no field is a number (a line like "x,1" is data, and an error);
//  - a field may be quoted ("1.5"); trailing separators are ignored;
//  - a decimal comma is refused, with a message that says so, and a row
//    with the wrong number of columns gets a guess at the cause.
//
// Input comes in chunks of any size (feed), so the reader runs in one pass
// over the bytes whatever their source, and holds at most one partial line,
// whose length is bounded.  A fault is returned as a message, never an exit,
// so that a fuzzer can drive the reader.

#ifndef LVM_TOOLS_HISTORY_READER_H
#define LVM_TOOLS_HISTORY_READER_H

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

namespace lvm_tool {

// A line longer than this is not a table's: refused before memory grows.
constexpr std::size_t max_line = std::size_t(1) << 20;

// `text` as it may be shown in a message: at most 40 bytes of it, bytes
// that would not print (a NUL, a control character such as ESC, non-ASCII)
// and the quotes as \xHH, and a note when it was cut.  A message must not
// echo a megabyte-long line, send escape sequences to a terminal, nor hide a
// NUL that makes "0.1\0" look like "0.1".
inline std::string escaped(std::string_view text, std::size_t shown = 40)
{
    std::string out;
    for (const char c : text.substr(0, shown)) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '\\' || c == '\'') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    if (text.size() > shown)
        out += "... (cut; " + std::to_string(text.size()) + " bytes in all)";
    return out;
}

inline std::string quoted(std::string_view field) { return "'" + escaped(field) + "'"; }

// The white space around fields: blanks, and the \r of CRLF files; tabs too
// unless they separate the fields.
inline bool is_space(char c, char separator)
{
    return c == ' ' || c == '\r' || (c == '\t' && separator != '\t');
}

inline std::string_view trim(std::string_view s, char separator = ',')
{
    while (!s.empty() && is_space(s.front(), separator))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back(), separator))
        s.remove_suffix(1);
    return s;
}

enum class Parsed { ok, malformed, out_of_range };

// A whole field as a double, in the C locale's syntax: an optional sign
// (from_chars takes '-' only, so a '+' is taken here, once), a decimal or
// "inf"/"nan" as strtod spells them.  Out-of-range decimals are refused
// rather than turned into 0 or inf.
inline Parsed parse_number(std::string_view field, double &value)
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

// "12,5" or "-0,25e3": a number written with a decimal comma.
inline bool decimal_comma(std::string_view f)
{
    if (!f.empty() && (f.front() == '-' || f.front() == '+'))
        f.remove_prefix(1);
    const auto comma = f.find(',');
    if (comma == std::string_view::npos || comma == 0 || comma + 1 == f.size())
        return false;
    const auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::string_view rest = f.substr(comma + 1);
    const auto e = rest.find_first_of("eE");
    return digits(f.substr(0, comma)) && digits(rest.substr(0, e));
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
            const std::size_t grown_capacity = capacity_ ? 2 * capacity_ : 4096;
            void *grown = std::realloc(data_, grown_capacity * sizeof(double));
            if (!grown)
                throw std::bad_alloc();
            data_ = static_cast<double *>(grown);
            capacity_ = grown_capacity;
        }
        data_[size_++] = x;
    }
    const double *data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    double *data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

class HistoryReader {
public:
    // `name` is the input's name in messages; `separator` 0 to detect it.
    HistoryReader(std::string name, char separator) : name_(escaped(name, 200)), sep_(separator) {}

    // Takes the next bytes of the input.  Returns false on a fault, which
    // error() then describes; the reader takes nothing more after one.
    bool feed(const char *p, std::size_t n)
    {
        const char *end = p + n;
        while (ok() && p < end) {
            const auto *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char *stop = nl ? nl : end;
            if (partial_.size() + static_cast<std::size_t>(stop - p) > max_line)
                return fault(number_ + 1, ": line longer than " + std::to_string(max_line) +
                                              " bytes: not a table");
            if (!nl) {  // the rest is part of a line: keep it for the next chunk
                partial_.append(p, stop);
                break;
            }
            if (partial_.empty()) {
                line(std::string_view(p, static_cast<std::size_t>(stop - p)));
            } else {
                partial_.append(p, stop);
                line(partial_);
                partial_.clear();
            }
            p = nl + 1;
        }
        return ok();
    }

    // The end of the input: a last line without a newline counts too.
    bool finish()
    {
        if (ok() && !partial_.empty()) {
            std::string last;
            last.swap(partial_);
            line(last);
        }
        if (ok() && time.size() == 0)
            return fault(0, ": no data: the file is empty or holds only a header");
        return ok();
    }

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    Samples time, strain;

private:
    bool fault(long number, const std::string &what)
    {
        error_ = name_ + (number > 0 ? ":" + std::to_string(number) : "") + what;
        return false;
    }

    void line(std::string_view raw)
    {
        ++number_;
        if (number_ == 1 && raw.substr(0, 3) == "\xEF\xBB\xBF")
            raw.remove_prefix(3);  // a UTF-8 byte-order mark
        double t, eps;
        if (sep_ == ',' && plain_row(raw, t, eps))
            return push(t, eps);
        const std::string_view text = trim(raw, sep_ ? sep_ : ',');
        if (text.empty() || text.front() == '#')
            return;  // blank lines and comments carry nothing
        if (!sep_)
            sep_ = text.find('\t') != text.npos ? '\t' : text.find(';') != text.npos ? ';' : ',';
        careful_row(trim(raw, sep_));
    }

    // The common line, "number,number" with optional spaces, in one pass;
    // false for anything else, which careful_row then reads and names.
    static bool plain_row(std::string_view line, double &t, double &eps)
    {
        const char *p = line.data(), *end = p + line.size();
        const auto number = [&](double &x) {
            while (p < end && is_space(*p, ','))
                ++p;
            if (p < end && *p == '+')  // careful_row handles "+-1" and the like
                return false;
            const auto [stop, ec] = std::from_chars(p, end, x);
            if (ec != std::errc() || stop == p)
                return false;
            for (p = stop; p < end && is_space(*p, ',');)
                ++p;
            return true;
        };
        if (!number(t) || p == end || *p++ != ',' || !number(eps))
            return false;
        return p == end;
    }

    void careful_row(std::string_view text)
    {
        std::string_view fields[3];
        std::size_t count = 0;
        for (std::size_t start = 0;;) {
            const auto cut = text.find(sep_, start);
            std::string_view f = trim(text.substr(start, cut == text.npos ? text.npos : cut - start), sep_);
            if (f.size() >= 2 && f.front() == '"' && f.back() == '"')
                f = trim(f.substr(1, f.size() - 2), sep_);
            if (count < 3)
                fields[count] = f;
            ++count;
            if (cut == text.npos)
                break;
            start = cut + 1;
        }
        while (count > 0 && count <= 3 && fields[count - 1].empty())
            --count;  // trailing separators
        double values[2];
        Parsed got[2] = {Parsed::malformed, Parsed::malformed};
        for (std::size_t c = 0; c < std::min<std::size_t>(count, 2); ++c)
            got[c] = parse_number(fields[c], values[c]);
        // A header, and a units row under it: lines with no number in them.
        const bool none = std::none_of(got, got + std::min<std::size_t>(count, 2),
                                       [](Parsed p) { return p == Parsed::ok; });
        for (std::size_t c = 0; c < std::min<std::size_t>(count, 3); ++c)
            if (sep_ != ',' && decimal_comma(fields[c]))
                return (void)fault(number_, ": " + quoted(fields[c]) +
                                                " has a decimal comma; write decimals with '.'");
        if (none && time.size() == 0 && headers_ < 2 && (headers_ == 0 || count == header_fields_)) {
            header_fields_ = count;
            ++headers_;
            return;
        }
        if (count != 2)
            return (void)fault(number_, ": expected 2 columns (time,strain), found " +
                                            std::to_string(count) + guess(text, count));
        const char *column[] = {"column 1 (time)", "column 2 (strain)"};
        for (int c = 0; c < 2; ++c)
            if (got[c] != Parsed::ok)
                return (void)fault(number_, ": malformed or out-of-range number " +
                                                quoted(fields[c]) + " in " + column[c]);
        push(values[0], values[1]);
    }

    std::string guess(std::string_view text, std::size_t count) const
    {
        for (const char other : {',', ';', '\t'}) {
            if (other == sep_)
                continue;
            if (std::count(text.begin(), text.end(), other) == 1 && count == 1)
                return std::string(": is the separator ") + (other == '\t' ? "a tab" : std::string("'") + other + "'") + "?";
        }
        if (sep_ == ',' && count == 3 && std::count(text.begin(), text.end(), '.') == 0)
            return ": a decimal comma? write decimals with '.' (or use ';' between fields)";
        return "";
    }

    void push(double t, double eps)
    {
        if (time.size() == static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
            return (void)fault(number_, ": more than 2147483647 samples");
        time.push(t);
        strain.push(eps);
    }

    std::string name_, partial_, error_;
    char sep_;
    long number_ = 0;
    int headers_ = 0;
    std::size_t header_fields_ = 0;
};

}  // namespace lvm_tool

#endif
