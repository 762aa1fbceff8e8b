// Text forms shared by messages: quoting, durations, integer lists, HTTP
// status texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// Double-quoted with backslash escapes for control and non-printable
// characters and invalid UTF-8 bytes (the "<quoted name>" form).
std::string quote(std::string_view s);

// s for a terminal: control and non-printable characters and invalid bytes
// escaped as quote() does, line feeds and tabs kept. For text that a peer
// supplied, which must not drive the user's terminal.
std::string escapeForTerminal(std::string_view s);

// Whether s holds a C0 control (tabs and line breaks included), DEL or a C1
// control written in UTF-8 (U+0080 to U+009F): text with one, printed,
// could drive a terminal.
bool hasControlCharacters(std::string_view s);

// Inputs quoted in messages are cut to this many bytes.
inline constexpr size_t kMaxExcerptBytes = 256;
// s itself when it has at most max bytes, else its start and its end (cut at
// character boundaries) around a note of how many bytes were left out.
std::string excerpt(std::string_view s, size_t max = kMaxExcerptBytes);

// "[1 2 3]".
std::string formatIntList(const std::vector<std::int64_t>& values);
std::string formatIntList(const std::vector<int>& values);

// "0s", "1.5s", "1m30s", "30m0s", "1h0m0s", "250ms", "1.5µs", "100ns".
std::string formatDuration(std::chrono::nanoseconds d);

// Whole seconds ("20s", "300s"), or whole milliseconds under a second
// ("666ms"), truncated: how long a refusal waited, in words a reader takes in.
std::string formatWholeDuration(std::chrono::nanoseconds d);

// Accepts "90s", "1h30m", "1.5h", "300ms", "-2m", "0" (units ns, us, µs, ms,
// s, m, h). Throws Error "time: invalid duration \"x\"" on bad input.
std::chrono::nanoseconds parseDuration(std::string_view s);
// Sets durations by name from "name=duration" pairs separated by commas
// ("check=50ms,reconnect=3s"), as tests hand waits to a program they start.
// Throws Error for an unknown name or a duration parseDuration refuses.
void parseDurationSettings(std::string_view s, const std::map<std::string, std::chrono::nanoseconds*>& fields);

// "404 Not Found"; an unknown code gives "<code> status code <code>".
std::string statusText(int code);
// "Not Found"; "" for an unknown code.
std::string statusReason(int code);

// Trims leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s);
// The fields of a line split at runs of blanks, tabs, carriage returns,
// vertical tabs and form feeds.
std::vector<std::string_view> splitFields(std::string_view line);
// Trims leading and trailing Unicode white space (U+0085, U+00A0, U+2000..
// and the rest); bytes that are not valid UTF-8 are kept.
std::string trimUnicodeSpace(std::string_view s);
std::string toLowerAscii(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string toValidUtf8(std::string_view s);
// Replaces every maximal run of invalid UTF-8 bytes with replacement.
std::string toValidUtf8(std::string_view s, std::string_view replacement);
bool isValidUtf8(std::string_view s);

}  // namespace zorv
