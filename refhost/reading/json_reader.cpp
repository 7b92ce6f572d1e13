// A JSON network file, read in place by simdjson into the schema, its large tables on several
// threads.
#if KOV_HAVE_SIMDJSON
#include <simdjson.h>
#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "refhost/machine/parallel_for.h"
#include "refhost/reading/schema.h"

namespace refhost::reading {
namespace {

// The offset of the first byte of `t` that does not begin, or does not continue, a character
// as UTF-8 writes one (no overlong forms, no surrogates, nothing past U+10FFFF); npos if none.
std::size_t first_bad_utf8(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size()) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= t.size()) return i;
            const auto next = static_cast<unsigned char>(t[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return i;
        }
        i += length;
    }
    return std::string_view::npos;
}

// The characters of UTF-8 text from `from` to `to`: every byte but those that continue a
// character (10xxxxxx), eight bytes at a time, since every value's column is counted (a byte at
// a time, a tenth of the whole reading).
int characters(const char* from, const char* to) {
    const auto n = static_cast<std::size_t>(to - from);
    std::size_t continuing = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, from + i, 8);
        // A 1 in each byte that continues a character, summed into the top byte.
        const std::uint64_t ones = (w & ~(w << 1) & 0x8080808080808080u) >> 7;
        continuing += static_cast<std::size_t>((ones * 0x0101010101010101u) >> 56);
    }
    for (; i < n; ++i) continuing += (static_cast<unsigned char>(from[i]) & 0xC0) == 0x80;
    return static_cast<int>(n - continuing);
}

// A JSON text being read, and its lines and columns counted as far as the reading has gone:
// values are read in the order they stand, so counting goes forward through the text once. A
// column counts characters, not bytes, as TOML's reader counts them.
class json_text {
  public:
    // `readable`: how many bytes from text.data() may be read, the padding after the text too.
    json_text(std::string_view text, std::size_t readable, const std::string& file)
        : text_(text), readable_(readable), file_(file) {}
    // The same text, its lines counted up to `at`, which stands at `position` (line, column).
    json_text(const json_text& whole, const char* at, std::pair<int, int> position)
        : json_text(whole.text_, whole.readable_, whole.file_) {
        fault_ = whole.fault_;
        counted_ = at;
        line_ = position.first;
        column_ = position.second - 1;
    }

    const std::string& file() const { return file_; }
    std::string_view text() const { return text_; }
    // Called once the whole text is passed over and every part of it read: what only reading
    // it needs (simdjson's index of it, the text itself) may go before the definitions read
    // apart are put together.
    std::function<void()> on_passed_over;
    void passed_over() {
        if (on_passed_over) on_passed_over();
    }
    // Where the text is read again as one JSON text at a fault, for the message, which is then
    // not looked for here: in a large file, a reading of its own. Not copied with the text.
    bool read_again_on_fault = false;
    // Where given, gives back the text before a place; not copied with the text.
    const std::function<void(const char*)>* drop_before = nullptr;
    // The reading has passed `at` for good (a table's definitions read in place, in order): the
    // text before it may go, a few megabytes at a time. What counts lines stands past it, and a
    // message that reads the text again has it again from the file.
    void read_before(const char* at) {
        if (drop_before == nullptr || at - dropped_ < (16 << 20)) return;
        (*drop_before)(at);
        dropped_ = at;
    }
    // A copy of the text from `from` is being read at `copy`, `size` bytes long: a place in it
    // stands for the same place in the text, for lines and messages.
    void copied(const char* copy, std::size_t size, const char* from) {
        copy_ = copy;
        copy_size_ = size;
        copied_from_ = from;
    }
    const char* in_text(const char* at) const {
        const auto k =
            reinterpret_cast<std::uintptr_t>(at) - reinterpret_cast<std::uintptr_t>(copy_);
        return k < copy_size_ ? copied_from_ + k : at;
    }
    // A part of the text as a JSON text of its own, read in place.
    simdjson::padded_string_view part(std::string_view p) const {
        return simdjson::padded_string_view(
            p.data(), p.size(), readable_ - static_cast<std::size_t>(p.data() - text_.data()));
    }
    std::pair<int, int> position(const char* at) {
        const char* begin = text_.data();
        if (at < begin || at > begin + text_.size()) return {0, 0};
        if (at < counted_) {
            counted_ = begin;
            line_ = 1;
            column_ = 0;
        }
        while (counted_ < at) {
            const void* newline =
                std::memchr(counted_, '\n', static_cast<std::size_t>(at - counted_));
            if (newline == nullptr) {
                column_ += characters(counted_, at);
                counted_ = at;
                break;
            }
            ++line_;
            column_ = 0;
            counted_ = static_cast<const char*>(newline) + 1;
        }
        return {line_, column_ + 1};
    }

    // What simdjson found wrong, in words that say where: `at`, where known, is the value it was
    // reading.
    [[noreturn]] void fail(simdjson::error_code error, const char* at) {
        if (error == simdjson::MEMALLOC) throw std::bad_alloc();
        if (read_again_on_fault) throw input_error(location{file_}, "not JSON");
        if (error == simdjson::UTF8_ERROR) {
            if (const auto bad = first_bad_utf8(text_); bad != std::string_view::npos) {
                const auto [line, column] = position(text_.data() + bad);
                char byte[8];
                std::snprintf(byte, sizeof byte, "0x%02X",
                              static_cast<unsigned>(static_cast<unsigned char>(text_[bad])));
                throw input_error(location{file_, line, column},
                                  std::string("not valid UTF-8 (byte ") + byte +
                                      "); a network file is UTF-8 text");
            }
        }
        if (auto fault = first_fault()) throw input_error(std::move(fault->first), fault->second);
        const auto [line, column] = at != nullptr ? position(at) : std::pair<int, int>{0, 0};
        throw input_error(location{file_, line, column},
                          std::string("cannot be read as JSON: ") + simdjson::error_message(error));
    }

    // A definition read in place checks its names before it reads their values, where one read
    // apart is first read as JSON: where its text, from `from`, stops being JSON at or before the
    // place `e` is said of, that is its first error, on any number of threads. An error before
    // the definition was found as it was read.
    void fail_if_malformed_by(const char* from, const input_error& e) {
        if (!e.where() || e.where()->line == 0) return;
        const auto end = text_.data() + text_.size();
        if (from < text_.data() || from > end) return;
        const auto fault = find_fault(std::string_view(from, static_cast<std::size_t>(end - from)));
        if (!fault) return;
        const location& at = *e.where();
        if (std::pair(fault->first.line, fault->first.column) <= std::pair(at.line, at.column)) {
            throw input_error(fault->first, fault->second);
        }
    }

    // Where the whole text first stops being JSON, and how, by a second reading that stops
    // there: simdjson says only that a structure is improper, at the value it was reading.
    // Found once for the whole text, however many parts of it ask, on whichever threads.
    std::optional<std::pair<location, std::string>> first_fault() {
        std::call_once(fault_->once, [this] { fault_->found = find_fault(text_); });
        return fault_->found;
    }

  private:
    // Where `text`, a part of the whole from some place to its end, stops being JSON.
    std::optional<std::pair<location, std::string>> find_fault(std::string_view text) {
        struct stop_at_fault : nlohmann::json_sax<nlohmann::json> {
            std::size_t byte = 0;
            std::string what;
            bool null() override { return true; }
            bool boolean(bool) override { return true; }
            bool number_integer(number_integer_t) override { return true; }
            bool number_unsigned(number_unsigned_t) override { return true; }
            bool number_float(number_float_t, const string_t&) override { return true; }
            bool string(string_t&) override { return true; }
            bool binary(binary_t&) override { return true; }
            bool start_object(std::size_t) override { return true; }
            bool key(string_t&) override { return true; }
            bool end_object() override { return true; }
            bool start_array(std::size_t) override { return true; }
            bool end_array() override { return true; }
            bool parse_error(std::size_t position, const std::string&,
                             const nlohmann::detail::exception& e) override {
                byte = position;  // of the last byte read: the end of the token at fault
                what = e.what();
                return false;
            }
        } sax;
        if (nlohmann::json::sax_parse(text, &sax) || sax.byte == 0) return std::nullopt;
        // "[json.exception.parse_error.101] parse error at line 1, column 30: syntax error
        // while parsing object separator - unexpected ...": the part after the place.
        std::string why = sax.what;
        if (const auto at = why.find("syntax error while parsing "); at != std::string::npos) {
            why = why.substr(at + 27);
        }
        const char* fault = text.data() + std::min(sax.byte - 1, text.size());
        const auto [line, column] = position(fault);
        return std::pair<location, std::string>{location{file_, line, column},
                                                "not well-formed JSON: " + why};
    }

    struct fault_found {
        std::once_flag once;
        std::optional<std::pair<location, std::string>> found;
    };

    std::string_view text_;
    std::size_t readable_;
    const std::string& file_;
    std::shared_ptr<fault_found> fault_ = std::make_shared<fault_found>();
    const char* counted_ = text_.data();
    const char* dropped_ = text_.data();
    const char* copy_ = nullptr;
    std::size_t copy_size_ = 0;
    const char* copied_from_ = nullptr;
    int line_ = 1;
    int column_ = 0;  // the characters of its line before counted_
};

// Whether `t` is a number as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        return at > from;
    };
    if (at < t.size() && t[at] == '-') ++at;
    if (at < t.size() && t[at] == '0') {
        ++at;
    } else if (!digits()) {
        return false;
    }
    if (at < t.size() && t[at] == '.' && (++at, !digits())) return false;
    if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
        ++at;
        if (at < t.size() && (t[at] == '+' || t[at] == '-')) ++at;
        if (!digits()) return false;
    }
    return at == t.size();
}

// The text of a string from just after its opening quote, where it holds no escape, which is
// then the string itself: read in place, not copied into the parser's buffer, which would
// otherwise grow by every key and string of the file. Nothing where it holds an escape. The
// parser has found the string closed.
std::optional<std::string_view> without_escapes(const char* from) {
    const char* at = from;
    while (*at != '"' && *at != '\\') ++at;
    if (*at == '\\') return std::nullopt;
    return std::string_view(from, static_cast<std::size_t>(at - from));
}

// A JSON value, read once, in order: simdjson's on-demand reader parses a value when it is
// asked for it.
class json_value {
  public:
    static constexpr bool reads_apart = true;

    json_value(simdjson::ondemand::value v, json_text& text)
        : value_(v), text_(text), at_(text.in_text(value_.raw_json_token().data())) {}

    kind type() {
        switch (ok(value_.type())) {
            case simdjson::ondemand::json_type::object:
                return kind::table;
            case simdjson::ondemand::json_type::array:
                return kind::list;
            case simdjson::ondemand::json_type::string:
                return kind::string;
            case simdjson::ondemand::json_type::number:
                return kind::number;
            default:
                return kind::other;
        }
    }
    int line() const { return text_.position(at_).first; }
    std::pair<int, int> position() const { return text_.position(at_); }
    json_text& text() const { return text_; }
    location place() const {
        const auto [line, column] = text_.position(at_);
        return at_line(text_.file(), line, column);
    }
    template <class F>
    void members(F&& f) {
        simdjson::ondemand::object object = ok(value_.get_object());
        each_member(object, std::forward<F>(f));
    }
    template <class F>
    void each_member(simdjson::ondemand::object& object, F&& f) {
        for (auto entry : object) {
            simdjson::ondemand::field field = ok(std::move(entry));
            const auto plain = without_escapes(field.key().raw());
            const std::string_view key = plain ? *plain : ok(field.unescaped_key());
            json_value member(field.value(), text_);
            f(key, member);
        }
    }
    template <class F>
    void elements(F&& f) {
        simdjson::ondemand::array array = ok(value_.get_array());
        for (auto entry : array) {
            json_value element(ok(std::move(entry)), text_);
            f(element);
        }
    }
    double number() {
        double v = 0.0;
        if (value_.get_double().get(v) == simdjson::SUCCESS) {
            // "-0" is a whole number, and as in TOML a whole zero has no sign; "-0.0" keeps it.
            if (v == 0.0 && std::signbit(v) &&
                value_.raw_json_token().find_first_of(".eE") == std::string_view::npos) {
                return 0.0;
            }
            return v;
        }
        std::string_view token = value_.raw_json_token();
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
            token.remove_suffix(1);
        }
        if (is_json_number(token)) {
            throw input_error(place(), "the number is out of the range of doubles");
        }
        throw input_error(place(), "\"" + printable(token) +
                                       "\" is not a JSON number (one is written as 12, -0.5 or "
                                       "1.5e-3)");
    }
    // What stands before this value is read for good.
    void read_before() const { text_.read_before(at_); }
    // `e`, of this value, or the value's text's fault where it stands at or before e's place.
    void fail_if_malformed_by(const input_error& e) const { text_.fail_if_malformed_by(at_, e); }
    std::string_view string() {
        // Taken as a string either way, so that the parser goes on from its end and finds what
        // follows it wrong: a value passed over unread is skipped by its brackets alone, a ':'
        // after it unseen.
        if (const auto plain = without_escapes(at_ + 1)) {
            ok(value_.get_raw_json_string());
            return *plain;
        }
        return ok(value_.get_string());
    }
    // A table's whole text, passed over without reading into it.
    std::string_view table_text() {
        simdjson::ondemand::object object = ok(value_.get_object());
        return ok(object.raw_json());
    }

    // What simdjson found wrong with the text, here.
    template <class T>
    T ok(simdjson::simdjson_result<T>&& result) const {
        T out{};
        if (const auto error = std::move(result).get(out); error != simdjson::SUCCESS) {
            text_.fail(error, at_);
        }
        return out;
    }

  private:
    simdjson::ondemand::value value_;
    json_text& text_;
    const char* at_;
};

// A file is first passed over by a pass of its own, not through simdjson's index of the whole
// text, which at 10^6 components is near the size of the text: the network's table and its large
// tables are passed over for each member's key and the extent of its value, and each value is
// then read as a JSON text of its own, or with its neighbours on one thread. The pass takes only
// what a well-formed network file holds; at anything else it gives up (not_passed), and the text is
// read again as one JSON text, whose reading says what is wrong, and where.
struct not_passed {};

// Whether a document's reading has come to the end of its text: where the text is not JSON,
// the on-demand reader may stop inside it with no error, and what it read looks whole.
bool read_to_end(simdjson::ondemand::document& document) {
    const char* at = nullptr;
    return document.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
}

// Where the pass stands in the text, which it reads no further than `end`.
class table_pass {
  public:
    table_pass(const char* from, const char* end) : at_(from), end_(end) {}

    const char* at() {
        white();
        return at_;
    }
    // Past the opening brace of a table; whether it holds a member.
    bool open() {
        expect('{');
        white();
        if (at_ < end_ && *at_ == '}') {
            ++at_;
            return false;
        }
        return true;
    }
    // A member's key, where it has no escape, and the colon after it.
    std::string_view key() {
        expect('"');
        const char* from = at_;
        while (at_ < end_ && *at_ != '"' && *at_ != '\\' &&
               static_cast<unsigned char>(*at_) >= 0x20)
            ++at_;
        if (at_ == end_ || *at_ != '"') throw not_passed{};
        const std::string_view k(from, static_cast<std::size_t>(at_ - from));
        ++at_;
        expect(':');
        return k;
    }
    // Past the value that stands here, a table: its text, to the brace that closes it. A block
    // of 64 bytes a step, its strings found by the parity of the quotes before each byte; a
    // block with an escape is read a byte at a time.
    std::string_view table() {
        white();
        const char* from = at_;
        if (at_ == end_ || *at_ != '{') throw not_passed{};
        std::uint64_t in_string = 0;  // every bit set where the block begins inside a string
        int depth = 0;
        for (const char* block = from; block < end_; block += 64) {
            block_bytes b = bytes_of(block);
            // What the padding after the text holds is no part of the file, and may never
            // have been written: its bytes are left out, not read as the text's.
            if (const auto left = end_ - block; left < 64) {
                const std::uint64_t within = (std::uint64_t{1} << left) - 1;
                b.quote &= within;
                b.backslash &= within;
                b.open &= within;
                b.close &= within;
            }
            if (b.backslash != 0) return table_with_escapes(from);
            const std::uint64_t inside = quote_parity(b.quote) ^ in_string;
            in_string = 0 - (inside >> 63);
            const std::uint64_t open = b.open & ~inside, close = b.close & ~inside;
            for (std::uint64_t brace = open | close; brace != 0; brace &= brace - 1) {
                const int k = std::countr_zero(brace);
                if ((open >> k) & 1) {
                    ++depth;
                } else if (--depth == 0) {
                    at_ = block + k + 1;
                    return {from, static_cast<std::size_t>(at_ - from)};
                }
            }
        }
        throw not_passed{};
    }
    // Past the comma or the closing brace after a member; whether another follows.
    bool more() {
        white();
        if (at_ < end_ && (*at_ == ',' || *at_ == '}')) return *at_++ == ',';
        throw not_passed{};
    }
    // Only white space is left.
    void ended() {
        if (at() != end_) throw not_passed{};
    }

  private:
    // Of 64 bytes, a bit for each that is a quote, a backslash, an opening or a closing brace.
    struct block_bytes {
        std::uint64_t quote = 0, backslash = 0, open = 0, close = 0;
    };
    static block_bytes bytes_of(const char* block) {
        block_bytes b;
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                      open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
            const auto bits = [&](__m128i c) {
                const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)));
                return static_cast<std::uint64_t>(m) << (16 * k);
            };
            b.quote |= bits(quote);
            b.backslash |= bits(backslash);
            b.open |= bits(open);
            b.close |= bits(close);
        }
#else
        for (int k = 0; k < 64; ++k) {
            const std::uint64_t bit = std::uint64_t{1} << k;
            b.quote |= block[k] == '"' ? bit : 0;
            b.backslash |= block[k] == '\\' ? bit : 0;
            b.open |= block[k] == '{' ? bit : 0;
            b.close |= block[k] == '}' ? bit : 0;
        }
#endif
        return b;
    }
    // A bit for each byte after an odd number of quotes, the quote itself counted: the bytes of
    // strings and their opening quotes, where no quote is escaped.
    static std::uint64_t quote_parity(std::uint64_t quotes) {
        for (int shift = 1; shift < 64; shift *= 2) quotes ^= quotes << shift;
        return quotes;
    }
    std::string_view table_with_escapes(const char* from) {
        at_ = from;
        int depth = 0;
        while (at_ < end_) {
            const char c = *at_++;
            if (c == '"') {
                while (at_ < end_ && *at_ != '"') at_ += *at_ == '\\' ? 2 : 1;
                if (at_ >= end_) break;
                ++at_;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                return {from, static_cast<std::size_t>(at_ - from)};
            }
        }
        throw not_passed{};
    }

    void white() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }
    void expect(char c) {
        white();
        if (at_ == end_ || *at_ != c) throw not_passed{};
        ++at_;
    }

    const char* at_;
    const char* end_;
};

// A value as the schema reads it in the first pass: the network's table and its large tables,
// passed over for their members; a large table's member, whose text is handed out to be read;
// or a value read by simdjson, a part of the text read as a JSON text of its own.
class passed_value {
  public:
    static constexpr bool reads_apart = true;
    // A table's text the pass found is JSON only where it reads as JSON to its end.
    static constexpr bool texts_read_to_end = true;

    // The network's table, from the pass's place.
    passed_value(table_pass& pass, json_text& text, simdjson::ondemand::parser& parser)
        : pass_(&pass), parser_(&parser), text_(&text), at_(pass.at()), is_root_(true) {}
    explicit passed_value(json_value& value) : value_(&value), text_(&value.text()) {}

    kind type() { return value_ != nullptr ? value_->type() : kind::table; }
    std::pair<int, int> position() const {
        return value_ != nullptr ? value_->position() : text_->position(at_);
    }
    int line() const { return position().first; }
    location place() const {
        const auto [line, column] = position();
        return at_line(text_->file(), line, column);
    }
    json_text& text() const { return *text_; }

    template <class F>
    void members(F&& f) {
        if (value_ != nullptr) {
            value_->members([&](std::string_view key, json_value& member) {
                passed_value v(member);
                f(key, v);
            });
        } else if (is_root_) {
            root_members(f);
        } else if (pass_ != nullptr) {
            pass_members(f);
        } else {
            throw not_passed{};
        }
    }
    template <class F>
    void elements(F&& f) {
        if (value_ == nullptr) throw not_passed{};
        value_->elements([&](json_value& element) {
            passed_value v(element);
            f(v);
        });
    }
    double number() {
        if (value_ == nullptr) throw not_passed{};
        return value_->number();
    }
    std::string_view string() {
        if (value_ == nullptr) throw not_passed{};
        return value_->string();
    }
    std::string_view table_text() {
        if (value_ != nullptr) return value_->table_text();
        if (pass_ != nullptr) throw not_passed{};
        return extent_;
    }
    void read_before() const {
        if (value_ != nullptr) value_->read_before();
    }
    void fail_if_malformed_by(const input_error& e) const {
        if (value_ != nullptr) value_->fail_if_malformed_by(e);
    }

    // A large table's members read here, in the file's order, not handed out: `f(key, value)`
    // of each, a json_value. The members are passed over a few tens of kilobytes at a time, each
    // stretch copied between braces and read as one JSON text: a text parsed a member at a time
    // costs as much again as the reading of it.
    template <class F>
    void read_members(F&& f) {
        if (passed_ || pass_ == nullptr || is_root_ || pass_->at() != at_) throw not_passed{};
        passed_ = true;
        if (!pass_->open()) return;
        constexpr std::size_t stretch = 64 << 10;
        std::string copy;
        bool more = true;
        while (more) {
            const char* from = pass_->at();
            const char* to = from;
            do {
                pass_->key();
                const std::string_view member = pass_->table();
                to = member.data() + member.size();
                more = pass_->more();
            } while (more && static_cast<std::size_t>(to - from) < stretch);
            const auto size = static_cast<std::size_t>(to - from);
            copy.assign(1, '{');
            copy.append(from, size).append(1, '}').append(simdjson::SIMDJSON_PADDING, ' ');
            text_->copied(copy.data() + 1, size, from);
            simdjson::ondemand::document document;
            simdjson::ondemand::object members;
            auto error = parser_->iterate(copy.data(), size + 2, copy.size()).get(document);
            if (error == simdjson::SUCCESS) error = document.get_object().get(members);
            if (error != simdjson::SUCCESS) throw not_passed{};
            for (auto entry : members) {
                simdjson::ondemand::field field;
                if (std::move(entry).get(field) != simdjson::SUCCESS) throw not_passed{};
                const auto key = without_escapes(field.key().raw());
                if (!key) throw not_passed{};
                json_value member(field.value(), *text_);
                f(*key, member);
            }
            if (!read_to_end(document)) throw not_passed{};
        }
        text_->copied(nullptr, 0, nullptr);
    }

  private:
    // A large table, its members to be passed over, or read by `parser` here.
    passed_value(table_pass& pass, json_text& text, simdjson::ondemand::parser* parser)
        : pass_(&pass), parser_(parser), text_(&text), at_(pass.at()) {}
    // A large table's member, whose text is `extent`.
    passed_value(std::string_view extent, json_text& text)
        : text_(&text), at_(extent.data()), extent_(extent) {}

    // The network's few keys: its large tables passed over here, any other value read whole.
    template <class F>
    void root_members(F& f) {
        if (!pass_->open()) return pass_->ended();
        do {
            const std::string_view key = pass_->key();
            if (key == "nodes" || key == "components") {
                passed_value table(*pass_, *text_, parser_);
                f(key, table);
                if (!table.passed_) throw not_passed{};
            } else if (key == "solver" || key == "sweep") {
                const std::string_view part = pass_->table();
                simdjson::ondemand::document document;
                simdjson::ondemand::value value;
                auto error = parser_->iterate(text_->part(part)).get(document);
                if (error == simdjson::SUCCESS) error = document.get_value().get(value);
                if (error != simdjson::SUCCESS) throw not_passed{};
                json_value read(value, *text_);
                passed_value v(read);
                f(key, v);
                if (!read_to_end(document)) throw not_passed{};
            } else {
                throw not_passed{};
            }
        } while (pass_->more());
        pass_->ended();
    }

    template <class F>
    void pass_members(F& f) {
        if (passed_ || pass_->at() != at_) throw not_passed{};
        passed_ = true;
        if (!pass_->open()) return;
        do {
            const std::string_view key = pass_->key();
            passed_value member(pass_->table(), *text_);
            f(key, member);
        } while (pass_->more());
    }

    json_value* value_ = nullptr;
    table_pass* pass_ = nullptr;
    simdjson::ondemand::parser* parser_ = nullptr;
    json_text* text_;
    const char* at_ = nullptr;
    std::string_view extent_;
    bool is_root_ = false;
    bool passed_ = false;
};

}  // namespace

// What the first pass hands out is read as any JSON text is.
template <>
struct definitions_read_as<passed_value> {
    using type = json_value;
};

// A JSON table of many definitions (nodes, components) read on several threads. This thread
// passes over the members in the file's order, handing them out in runs; the other threads,
// and this one once it has passed over them all, read the runs, every member's table a JSON
// text of its own read in place by the same schema. A run that fails stops the handing out, and
// of the runs that failed the first one's error is thrown: the first in the file's order, as
// one thread reading them all would find it.
//
// Each run read is put into the whole definition as soon as those before it are, by whichever
// thread finds it next, and then freed with its text: the definition is held once, not once in
// runs and again whole, and the text only where it is still to be read. Runs go in in the file's
// order, so that their names have the ids that interning them one at a time gives; a table's
// runs go in only once the table before it is wholly in, as the names of both are in one table.
template <class Schema>
class parallel_table_reader {
  public:
    using reader = void (Schema::*)(std::string_view, json_value&, network_spec&) const;

    // `to_end`: whether a member's text is refused where its reading stops before its end, not
    // only where the reader finds a fault: a text another pass found, not simdjson's index of
    // the whole text, which would have refused the text itself. `before`: the table read apart
    // before this one into `into`, or nothing.
    parallel_table_reader(json_text& whole, const thread_budget& budget, reader read_one,
                          network_spec& into, std::shared_ptr<const parallel_table_reader> before,
                          bool to_end = false)
        : whole_(whole),
          read_(read_one),
          to_end_(to_end),
          into_(into),
          before_(std::move(before)),
          work_(budget, [this](std::size_t k, unsigned) {
              task t;
              {
                  std::lock_guard lock(m_);
                  t = tasks_[k];
              }
              if (t.copy) {
                  std::unique_lock lock(put_m_);
                  copy_one(lock);
              } else {
                  read_run(*t.run);
                  put_ready(t.run, true);
              }
          }) {
        filling_.members.reserve(run);
    }
    parallel_table_reader(const parallel_table_reader&) = delete;
    parallel_table_reader& operator=(const parallel_table_reader&) = delete;

    // The next member, a table. Once a run has failed, what follows is passed over unread: the
    // error to report is among those read.
    template <class Value>
    void add(std::string_view key, Value& value) {
        if (work_.failed()) return;
        if (filling_.members.empty()) filling_.at = value.position();
        filling_.members.push_back({key, value.table_text()});
        if (filling_.members.size() == run) hand_out(true);
    }

    // The table passed over: every member read and put into the definition, in the file's
    // order, or the first error. The threads then go back to the budget, for the next table.
    void passed() {
        if (!filling_.members.empty()) hand_out(false);
        {
            std::lock_guard lock(put_m_);
            ended_ = true;
            settle();
        }
        // The turns left are taken here, the copying in left to the threads while they last.
        put_ready(nullptr, work_.threads() > 0);
        wait();
        put_ready(nullptr, false);
        {
            std::unique_lock lock(put_m_);
            while (copy_one(lock)) {
            }
            settle();
        }
        if (!all_put()) {
            throw error("a table read apart was not put together", exit_status::internal);
        }
    }

    // Until every member added is read; throws the first error.
    void wait() {
        if (!filling_.members.empty()) hand_out(false);
        work_.finish();
    }

  private:
    static constexpr std::size_t run = 4096;
    struct member {
        std::string_view key;
        std::string_view text;
    };
    // Where a run's definitions go in the whole definition's arrays, and the ids its names
    // have there.
    struct place {
        std::vector<name_id> id;
        node_spec* nodes = nullptr;
        component_spec* components = nullptr;
        given_name *ports = nullptr, *links = nullptr;
        given_number *parameters = nullptr, *fixed = nullptr, *start = nullptr;
        std::uint32_t first_port = 0, first_link = 0, first_parameter = 0, first_fixed = 0,
                      first_start = 0;
    };

    struct members_run {
        std::vector<member> members;
        std::pair<int, int> at;  // where the first one's table stands, for the lines of messages
        network_spec read;
        bool done = false;  // read, under put_m_
        place in;           // once its turn is taken
    };
    // What a thread does: read a run, or copy in the next one whose turn is taken.
    struct task {
        members_run* run = nullptr;
        bool copy = false;
    };

    bool all_put() const { return all_put_.load(std::memory_order_acquire); }
    // Whether a run of this table or one before it failed, and none after it goes in.
    bool stuck() const {
        return broken_.load() || work_.failed() || (before_ != nullptr && before_->stuck());
    }
    // Under put_m_: whether the next turn can be taken.
    bool ready() {
        std::lock_guard runs(m_);
        return turns_ < runs_.size() && runs_[turns_].done &&
               (before_ == nullptr || before_->all_put());
    }

    // `more`: whether more members are to come, which a thread more then reads.
    void hand_out(bool more) {
        {
            std::lock_guard lock(m_);
            runs_.push_back(std::move(filling_));
            tasks_.push_back({&runs_.back(), false});
        }
        work_.add();
        filling_ = {};
        filling_.members.reserve(run);
        // One thread more for each run handed out while this one still passes over members,
        // while the budget has one.
        if (more) work_.start();
        keep_up();
    }

    // The turns, one at a time, are slower than the threads read: this thread passes over no
    // more while a few runs a thread wait for them, or the runs would pile up, and the text with
    // them. Meanwhile it takes turns itself where no other thread does.
    void keep_up() {
        const std::size_t threads = work_.threads();
        if (threads == 0) return;  // the runs are read once the table is passed over
        const std::size_t most = 2 * (threads + 1);
        for (;;) {
            {
                std::unique_lock lock(put_m_);
                const auto waiting = [&] {
                    std::lock_guard runs(m_);
                    return runs_.size() - copied_;
                };
                if (waiting() <= most || stuck()) return;
                if (in_turn_ || !ready()) {
                    copied_all_.wait_for(lock, std::chrono::milliseconds(1));
                    continue;
                }
            }
            put_ready(nullptr, true);
        }
    }

    void read_run(members_run& r) {
        json_text lines(whole_, r.members.front().text.data(), r.at);
        const Schema own(lines.file());
        simdjson::ondemand::parser parser;
        for (const auto& m : r.members) {
            simdjson::ondemand::document document;
            simdjson::ondemand::value table;
            auto error = parser.iterate(lines.part(m.text)).get(document);
            if (error == simdjson::SUCCESS) error = document.get_value().get(table);
            if (error != simdjson::SUCCESS) lines.fail(error, m.text.data());
            json_value value(table, lines);
            (own.*read_)(m.key, value, r.read);
            if (to_end_ && !read_to_end(document)) lines.fail(simdjson::TAPE_ERROR, m.text.data());
        }
    }

    // `finished` read; then every run read whose turn it is goes in. A run's turn (its names
    // interned, its room made) is taken by one thread at a time, in the file's order; its
    // copying in is then a task of its own for the threads (`post`), beside the next turns, or
    // done here. A run that failed is never read, so that none after it goes in.
    void put_ready(members_run* finished, bool post) {
        std::unique_lock lock(put_m_);
        if (finished != nullptr) finished->done = true;
        while (!in_turn_ && !broken_.load() && ready()) {
            members_run* next = nullptr;
            {
                std::lock_guard runs(m_);
                next = &runs_[turns_];
            }
            in_turn_ = true;
            try {
                next->in = take_turn(*next, lock);
            } catch (...) {
                if (!lock.owns_lock()) lock.lock();
                in_turn_ = false;
                broken_ = true;
                throw;
            }
            ++turns_;
            ++copying_;
            to_copy_.push_back(next);
            in_turn_ = false;
            copied_all_.notify_all();
            if (post) {
                lock.unlock();
                {
                    std::lock_guard runs(m_);
                    tasks_.push_back({nullptr, true});
                }
                work_.add();
                lock.lock();
            } else {
                copy_one(lock);
            }
        }
    }

    // Under put_m_, which it lets go of meanwhile: the first run whose turn is taken copied in,
    // where one is still to be. A task to copy one in may be left untaken (a run failed) or
    // find it copied already by a thread that could not wait for it.
    bool copy_one(std::unique_lock<std::mutex>& lock) {
        if (to_copy_.empty()) return false;
        members_run* const r = to_copy_.front();
        to_copy_.pop_front();
        lock.unlock();
        copy_in(*r);
        lock.lock();
        --copying_;
        ++copied_;
        copied_all_.notify_all();
        settle();
        return true;
    }

    // Under put_m_: once every run of the table is in, and the table before it, the next
    // table's may follow.
    void settle() {
        std::lock_guard runs(m_);
        if (ended_ && copied_ == runs_.size() && (before_ == nullptr || before_->all_put())) {
            all_put_.store(true, std::memory_order_release);
        }
    }

    // A run's names interned in the whole definition's table, and room made for its
    // definitions at the end of the arrays, which grow only once no run is being copied in.
    // Called under put_m_, which it lets go of while it interns.
    place take_turn(members_run& r, std::unique_lock<std::mutex>& lock) {
        network_spec& part = r.read;
        place at;
        lock.unlock();
        at.id.resize(part.names.size());
        std::size_t fresh = 0, fresh_chars = 0;
        for (name_id k = 0; k < at.id.size(); ++k) {
            const std::size_t before = into_.names.size();
            at.id[k] = into_.names.intern(part.names[k]);
            if (into_.names.size() != before) {
                ++fresh;
                fresh_chars += part.names[k].size();
            }
        }
        const char* const begin = r.members.front().text.data();
        const char* const end = r.members.back().text.data() + r.members.back().text.size();
        const auto fits = [&](const auto& whole, const auto& more) {
            return whole.size() + more.size() <= whole.capacity();
        };
        if (!(fits(into_.nodes, part.nodes) && fits(into_.components, part.components) &&
              fits(into_.port_entries, part.port_entries) &&
              fits(into_.link_entries, part.link_entries) &&
              fits(into_.parameter_entries, part.parameter_entries) &&
              fits(into_.fixed_entries, part.fixed_entries) &&
              fits(into_.start_entries, part.start_entries))) {
            lock.lock();
            while (copy_one(lock)) {
            }
            copied_all_.wait(lock, [&] { return copying_ == 0; });
            make_room(part, fresh, fresh_chars, begin, end);
            lock.unlock();
        }
        const auto room = [](auto& whole, const auto& more) {
            const std::size_t first = whole.size();
            // Earlier runs may still be copied in where their turns made room: no array moves.
            if (first + more.size() > whole.capacity()) {
                throw error("a run read apart outgrew the room made for it", exit_status::internal);
            }
            whole.resize(first + more.size());
            return whole.data() + first;
        };
        const auto first = [](const auto& v) { return static_cast<std::uint32_t>(v.size()); };
        at.first_port = first(into_.port_entries);
        at.first_link = first(into_.link_entries);
        at.first_parameter = first(into_.parameter_entries);
        at.first_fixed = first(into_.fixed_entries);
        at.first_start = first(into_.start_entries);
        at.nodes = room(into_.nodes, part.nodes);
        at.components = room(into_.components, part.components);
        at.ports = room(into_.port_entries, part.port_entries);
        at.links = room(into_.link_entries, part.link_entries);
        at.parameters = room(into_.parameter_entries, part.parameter_entries);
        at.fixed = room(into_.fixed_entries, part.fixed_entries);
        at.start = room(into_.start_entries, part.start_entries);
        // The text read, given back a megabyte at a time, not the sixteen of a reading in
        // place: at 10^5 definitions the whole text is not much more.
        if (whole_.drop_before != nullptr && end - dropped_ >= (1 << 20)) {
            (*whole_.drop_before)(end);
            dropped_ = end;
        }
        lock.lock();
        return at;
    }

    // A run's definitions written where its turn made room, with their names' ids there; the
    // run then freed.
    static void copy_in(members_run& r) {
        const place& at = r.in;
        const network_spec& part = r.read;
        const auto& id = at.id;
        for (std::size_t k = 0; k < part.nodes.size(); ++k) {
            node_spec n = part.nodes[k];
            n.name = id[n.name];
            at.nodes[k] = n;
        }
        for (std::size_t k = 0; k < part.components.size(); ++k) {
            component_spec c = part.components[k];
            c.name = id[c.name];
            c.type = id[c.type];
            c.ports.first += at.first_port;
            c.links.first += at.first_link;
            c.parameters.first += at.first_parameter;
            c.fixed.first += at.first_fixed;
            c.start.first += at.first_start;
            at.components[k] = c;
        }
        const auto entries = [&](const auto& from, auto* to) {
            for (std::size_t k = 0; k < from.size(); ++k) {
                auto entry = from[k];
                entry.name = id[entry.name];
                if constexpr (std::is_same_v<decltype(entry), given_name>) {
                    entry.value = id[entry.value];
                }
                to[k] = entry;
            }
        };
        entries(part.port_entries, at.ports);
        entries(part.link_entries, at.links);
        entries(part.parameter_entries, at.parameters);
        entries(part.fixed_entries, at.fixed);
        entries(part.start_entries, at.start);
        const network_spec gone = std::move(r.read);
        const std::vector<member> members_gone = std::move(r.members);
        const place in_gone = std::move(r.in);
    }

    // Room in the whole definition for as many more definitions as the text left holds at
    // this run's rate, with a margin, and at least twice as many as it has: room not written
    // to takes no memory, and arrays of millions that outgrow their room move every element,
    // holding both meanwhile.
    void make_room(const network_spec& part, std::size_t names, std::size_t chars,
                   const char* begin, const char* end) {
        const std::string_view text = whole_.text();
        const double left = static_cast<double>(text.data() + text.size() - begin);
        const double scale =
            1.05 * left / static_cast<double>(std::max<std::ptrdiff_t>(1, end - begin));
        const auto room_for = [&](auto& whole, std::size_t n) {
            if (whole.size() + n <= whole.capacity()) return;
            const auto more = static_cast<std::size_t>(static_cast<double>(n) * scale);
            whole.reserve(std::max(whole.size() + more + n, 2 * whole.capacity()));
        };
        room_for(into_.nodes, part.nodes.size());
        room_for(into_.components, part.components.size());
        room_for(into_.port_entries, part.port_entries.size());
        room_for(into_.link_entries, part.link_entries.size());
        room_for(into_.parameter_entries, part.parameter_entries.size());
        room_for(into_.fixed_entries, part.fixed_entries.size());
        room_for(into_.start_entries, part.start_entries.size());
        if (turns_ == 0) {
            into_.names.reserve(static_cast<std::size_t>(static_cast<double>(names) * scale),
                                static_cast<std::size_t>(static_cast<double>(chars) * scale));
        }
    }

    json_text& whole_;
    reader read_;
    bool to_end_;
    network_spec& into_;
    std::shared_ptr<const parallel_table_reader> before_;
    members_run filling_;
    bool ended_ = false;            // written under put_m_, by this thread alone
    std::deque<members_run> runs_;  // handed out; a run stays where it is as more are added
    std::deque<task> tasks_;        // the threads' items
    std::mutex m_;  // over runs_ and tasks_, which the threads read as others add to them
    // Over the putting in: which runs are read, whose turns are taken, how many are being
    // copied in and are in, and whether a thread is taking a turn.
    std::mutex put_m_;
    std::condition_variable copied_all_;
    std::size_t turns_ = 0, copying_ = 0, copied_ = 0;
    std::deque<members_run*> to_copy_;  // whose turns are taken, in order
    bool in_turn_ = false;
    const char* dropped_ = whole_.text().data();  // the text before it given back
    std::atomic<bool> broken_{false};             // a run failed to go in, and none after it does
    std::atomic<bool> all_put_{false};
    // Last, so that it ends its threads before what they read goes.
    parallel_for work_;
};

// `capacity`: how many bytes from text.data() may be read, at least the text and simdjson's
// padding for the text to be read in place; otherwise it is copied.
// The root value of a JSON text, which `must` say what it is to be ("a network file holds a
// table of tables"), or the parser's error as an input error. The reader looks only into the
// values the schema expects, one level a step, and skips nothing it has not refused: no depth
// of nesting reaches a recursion.
simdjson::ondemand::value json_root(simdjson::ondemand::parser& parser,
                                    simdjson::padded_string_view text,
                                    simdjson::ondemand::document& document, json_text& lines,
                                    const std::string& must) {
    simdjson::ondemand::value root;
    auto error = parser.iterate(text).get(document);
    if (error == simdjson::SUCCESS) error = document.get_value().get(root);
    if (error == simdjson::SUCCESS) return root;
    const std::string_view t(text.data(), text.size());
    const auto first = t.find_first_not_of(" \t\r\n");
    if (error == simdjson::EMPTY || first == std::string_view::npos) {
        throw input_error(location{lines.file()},
                          std::string(t.empty() ? "empty" : "white space only") + "; " + must);
    }
    if (error == simdjson::SCALAR_DOCUMENT_AS_VALUE) {
        const char c = t[first];
        const char* held = c == 'n'               ? "null"
                           : c == '"'             ? "a string"
                           : c == 't' || c == 'f' ? "true or false"
                                                  : "a number";
        const auto [line, column] = lines.position(t.data() + first);
        throw input_error(location{lines.file(), line, column}, must + ", not " + held);
    }
    lines.fail(error, t.data() + first);
}

namespace {

// The definition of a network file read by the first pass of its own (passed_value), or nothing
// where the pass gave up or the file is at fault, and the text is to be read again as one JSON
// text for the message: every message stands as that reading gives it. On one thread each
// member of a large table is read as it is passed over, in the file's order; on several they
// are handed out. `release` lets go of the text once it is passed over, after which nothing is
// read again; `drop_before`, where given, the text the reading has passed for good.
std::optional<network_spec> read_passed(simdjson::padded_string_view text, const std::string& file,
                                        const thread_budget& threads,
                                        const std::function<void()>& release,
                                        const std::function<void(const char*)>* drop_before) {
    json_text lines(std::string_view(text.data(), text.size()), text.capacity(), file);
    lines.drop_before = drop_before;
    lines.read_again_on_fault = true;
    bool passed = false;
    lines.on_passed_over = [&] {
        passed = true;
        release();
    };
    table_pass pass(text.data(), text.data() + text.size());
    simdjson::ondemand::parser parser;
    passed_value root(pass, lines, parser);
    try {
        return schema<passed_value>(file, threads).read(root);
    } catch (const not_passed&) {
    } catch (const input_error&) {
        if (passed) throw;
    }
    return std::nullopt;
}

}  // namespace

network_spec read_json(std::string_view text, std::size_t capacity, const std::string& file,
                       const thread_budget& threads, const text_owner& owner) {
    // A byte-order mark before the table, as some editors write, is skipped, as TOML's is.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
        capacity = capacity > 3 ? capacity - 3 : 0;  // 0: the text is to be copied
    }
    simdjson::padded_string copy;
    simdjson::padded_string_view padded(text.data(), text.size(), capacity);
    if (capacity < text.size() + simdjson::SIMDJSON_PADDING) {
        copy = simdjson::padded_string(text);
        padded = copy;
    }
    const auto* drop_before = owner.drop_before && copy.size() == 0 ? &owner.drop_before : nullptr;
    auto passed = read_passed(
        padded, file, threads,
        [&] {
            copy = simdjson::padded_string();
            if (owner.drop) owner.drop();
        },
        drop_before);
    if (passed) return std::move(*passed);
    simdjson::ondemand::parser parser;
    json_text lines(std::string_view(padded.data(), padded.size()), padded.capacity(), file);
    lines.drop_before = drop_before;
    simdjson::ondemand::document document;
    json_value value(
        json_root(parser, padded, document, lines, "a network file holds a table of tables"),
        lines);
    // The network's table is the whole text: anything after it is an error, not ignored, though
    // said after any error of the definitions before it. Where it stands is found before the
    // index and the text go: at 10^6 components they are as large as the definition.
    std::optional<std::pair<int, int>> after_table;
    lines.on_passed_over = [&] {
        const char* after = nullptr;
        if (document.current_location().get(after) == simdjson::SUCCESS && after != nullptr &&
            after < padded.data() + padded.size()) {
            after_table = lines.position(after);
        }
        parser = simdjson::ondemand::parser();
        copy = simdjson::padded_string();
        if (owner.drop) owner.drop();
    };
    network_spec definition = schema<json_value>(file, threads).read(value);
    if (after_table) {
        throw input_error(at_line(file, after_table->first, after_table->second),
                          "text after the network's table; a JSON network file is one table");
    }
    return definition;
}

sweep_spec read_json_sweep(std::string_view text, const std::string& file) {
    const simdjson::padded_string padded(text);
    simdjson::ondemand::parser parser;
    json_text lines(std::string_view(padded.data(), padded.size()),
                    padded.size() + simdjson::SIMDJSON_PADDING, file);
    simdjson::ondemand::document document;
    json_value value(json_root(parser, padded, document, lines, "a sweep is a table"), lines);
    const thread_budget one(1);
    sweep_spec sweep = schema<json_value>(file, one).sweep(value);
    sweep.file = file;
    return sweep;
}

}  // namespace refhost::reading
#endif
