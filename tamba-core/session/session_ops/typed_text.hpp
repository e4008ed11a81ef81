// Text the user sends to a session, as the bytes typed into its terminal.
// The text reaches the program's line editor or a paste, so it carries no
// control characters: an ESC [201~ inside a paste would end it early and
// type the rest as keys.
#pragma once

#include <string>
#include <string_view>

namespace tamba::core::session_ops {

// CR LF and lone CR become LF; then every C0 control but tab and LF, DEL
// and every C1 control (U+0080-U+009F) is dropped. Bytes that are not UTF-8
// become U+FFFD: a stray 0x9B would read as CSI to an 8-bit program.
std::string typed_text_clean(std::string_view text);

// The cleaned text as input: bracketed when the program asked for pastes
// and the text holds a line feed, otherwise with every line feed as CR.
// Empty when nothing is left.
std::string typed_text_input(std::string_view text, bool bracketed_paste);

}  // namespace tamba::core::session_ops
