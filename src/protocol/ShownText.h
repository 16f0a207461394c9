#pragma once

// Outside text (file names, hot words, failure texts) as it may be shown to a person. A direction control
// reorders or hides the characters around it: "Holiday.Photos" U+202E "gpj.exe" reads as a picture's name,
// and a link printed after such a name shows its hash and size reversed. Wherever such text is shown, each
// direction control becomes a visible mark, "[U+202E]"; what is handed on (links, copies, hand-offs) keeps
// the text's bytes exactly.

#include <string>
#include <string_view>

namespace qarn {

// Whether `cp` is a direction control: the embeddings and overrides U+202A-U+202E, the isolates
// U+2066-U+2069, and the marks U+200E, U+200F and U+061C.
bool IsDirectionControl(char32_t cp);

// The text with every direction control as its visible mark.
std::u16string MarkDirectionControls(std::u16string_view text);
std::string MarkDirectionControls(std::string_view utf8);

// The text with control characters (C0, DEL and C1, tabs and line ends among them) and bytes that are not
// UTF-8 as "\xHH" escapes, so that none of them can move a terminal's cursor, recolour or retitle it.
// Direction controls are kept: a link printed for a script stays the link.
std::string EscapeControls(std::string_view utf8);

// Whether `cp` is a control character of C0 (but tab, line feed and carriage return), DEL or C1.
bool IsControlCharacter(char32_t cp);

// The text as it may be kept as text (a log entry, an HTML page): every control character above and every
// byte that is not well-formed UTF-8 as U+FFFD; direction controls are kept.
std::string ReplaceControls(std::string_view utf8);

// The text as a terminal may show it to a person: control characters escaped as above and direction
// controls as their visible marks.
std::string TerminalText(std::string_view utf8);

} // namespace qarn
