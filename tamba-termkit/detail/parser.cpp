/*
 * Turns a byte stream into calls on a ParserSink: batches of code points, control bytes, escape
 * and CSI sequences, and string bodies. The feed loop takes runs of printable text in Ground on a
 * fast path and hands each other byte to a state switch, which keeps its place in members so that
 * input may stop anywhere. Both paths fill the same print buffer. That buffer is flushed before a
 * control byte is acted on and at the end of each feed, so the sink sees text and commands in
 * stream order.
 */
#include "tamba-termkit/detail/parser.hpp"

namespace tamba::termkit::detail {

namespace {
constexpr char32_t replacement = 0xFFFD;
constexpr uint8_t ESC = 0x1B, BEL = 0x07, CAN = 0x18, SUB = 0x1A;

bool cont(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// The length of a complete, well-formed UTF-8 sequence of two or more bytes
// at p (the same ranges the byte-wise decoder accepts), else 0: anything
// else goes through the byte-wise decoder.
int whole_utf8(const uint8_t* p, const uint8_t* end) {
  const uint8_t b = *p;
  const auto left = end - p;
  if (b >= 0xC2 && b <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (left < 3 || !cont(p[2])) return 0;
    const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (left < 4 || !cont(p[2]) || !cont(p[3])) return 0;
    const uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

// Does no checking of its own: n must be the nonzero result of whole_utf8 for the same p. E2 82 AC
// with n = 3 gives 0x2000 | 0x80 | 0x2C = 0x20AC.
char32_t decode_utf8(const uint8_t* p, int n) {
  if (n == 2) return char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
  if (n == 3) return char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
  return char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
         (p[3] & 0x3F);
}
}  // namespace

// Drops a half-read sequence and unflushed text without telling the sink. The other members need
// no clearing, because each is set again when a new character or sequence starts.
void Parser::reset() {
  st_ = St::Ground;
  need_ = seen_ = 0;
  nbuf_ = 0;
  str_.clear();
}

void Parser::flush_print(ParserSink& sink) {
  if (nbuf_ > 0) {
    sink.print(buf_, nbuf_);
    nbuf_ = 0;
  }
}

// Flushing as soon as the buffer is full keeps nbuf_ below batch between calls, so the write needs
// no bounds check. The fast loop in feed follows the same rule.
void Parser::push_cp(char32_t cp, ParserSink& sink) {
  buf_[nbuf_++] = cp;
  if (nbuf_ == batch) flush_print(sink);
}

void Parser::feed(std::string_view bytes, ParserSink& sink) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Plain ASCII text is the bulk of most output.
    if (st_ == St::Ground && need_ == 0) {
      // Skipped while a character is half read, since its next byte belongs to byte(). The loop
      // stops at the first byte it can't take, and that one byte goes through the state switch
      // before the fast path is tried again.
      while (p < end) {
        if (*p >= 0x20 && *p < 0x7F) {
          buf_[nbuf_++] = *p++;
        } else if (int n = whole_utf8(p, end)) {
          buf_[nbuf_++] = decode_utf8(p, n);
          p += n;
        } else {
          break;
        }
        if (nbuf_ == batch) flush_print(sink);
      }
      if (p == end) break;
    }
    byte(*p++, sink);
  }
  flush_print(sink);
}

// Handles C0 bytes and DEL for Ground and for the escape and CSI states. ESC drops the sequence in
// progress and starts a new one, and CAN or SUB drops it and returns to Ground. Other controls
// leave st_ alone, so a line feed in the middle of a CSI is executed and the CSI then goes on.
void Parser::control(uint8_t b, ParserSink& sink) {
  flush_print(sink);
  if (b == ESC) {
    st_ = St::Esc;
    inter_ = 0;
    return;
  }
  if (b == CAN || b == SUB) {
    st_ = St::Ground;
    return;
  }
  if (b != 0x7F) sink.execute(b);
}

void Parser::begin_csi() {
  csi_ = Csi{};
  param_started_ = false;
}

void Parser::byte(uint8_t b, ParserSink& sink) {
  switch (st_) {
    case St::Ground: {
      if (need_ > 0) {
        // The second byte's range rules out overlong forms and surrogates
        // at once, so each bad byte becomes its own replacement.
        uint8_t lo = 0x80, hi = 0xBF;
        // Only the second byte has a narrowed range. cp_ still holds just the lead's payload bits
        // here, and need_ tells apart leads with equal payloads: E0 and F0 both leave 0, with
        // need_ 2 and 3.
        if (seen_ == 0) {
          if (cp_ == 0x0 && need_ == 2)
            lo = 0xA0;  // E0
          else if (cp_ == 0xD && need_ == 2)
            hi = 0x9F;  // ED
          else if (cp_ == 0x0 && need_ == 3)
            lo = 0x90;  // F0
          else if (cp_ == 0x4 && need_ == 3)
            hi = 0x8F;  // F4
        }
        if (b >= lo && b <= hi) {
          cp_ = (cp_ << 6) | (b & 0x3F);
          if (++seen_ == need_) {
            need_ = 0;
            bool bad = cp_ < min_ || cp_ > 0x10FFFF || (cp_ >= 0xD800 && cp_ <= 0xDFFF);
            push_cp(bad ? replacement : cp_, sink);
          }
          return;
        }
        // Clearing need_ first lets the byte be read as a new start below. E2 82 followed by 'A'
        // gives one replacement and then the 'A'.
        need_ = 0;
        push_cp(replacement, sink);  // cut short; the byte starts afresh
      }
      if (b < 0x20 || b == 0x7F) return control(b, sink);
      if (b < 0x80) return push_cp(b, sink);
      if (b >= 0xC2 && b <= 0xDF) {
        cp_ = b & 0x1F;
        need_ = 1;
        min_ = 0x80;
      } else if (b >= 0xE0 && b <= 0xEF) {
        cp_ = b & 0x0F;
        need_ = 2;
        min_ = 0x800;
      } else if (b >= 0xF0 && b <= 0xF4) {
        cp_ = b & 0x07;
        need_ = 3;
        min_ = 0x10000;
      } else
        return push_cp(replacement, sink);
      seen_ = 0;
      return;
    }
    case St::Esc:
      if (b < 0x20) return control(b, sink);
      if (b < 0x30) {
        // A further intermediate overwrites this one, so the sink gets the last.
        inter_ = static_cast<char>(b);
        st_ = St::EscInter;
        return;
      }
      if (b == '[') {
        begin_csi();
        st_ = St::CsiParam;
        return;
      }
      if (b == ']') {
        str_.clear();
        st_ = St::Osc;
        return;
      }
      if (b == 'P') {
        str_.clear();
        st_ = St::Dcs;
        return;
      }
      if (b == 'X' || b == '^' || b == '_') {
        st_ = St::Str;
        return;
      }
      st_ = St::Ground;
      // DEL and bytes from 0x80 up end the sequence without a call to the sink.
      if (b < 0x7F) sink.esc(0, static_cast<char>(b));
      return;
    case St::EscInter:
      if (b < 0x20) return control(b, sink);
      if (b < 0x30) {
        inter_ = static_cast<char>(b);
        return;
      }
      st_ = St::Ground;
      if (b < 0x7F) sink.esc(inter_, static_cast<char>(b));
      return;
    case St::CsiParam:
      return csi_byte(b, sink);
    case St::CsiIgnore:
      if (b < 0x20) return control(b, sink);
      if (b >= 0x40 && b <= 0x7E) st_ = St::Ground;
      return;
    case St::Osc:
    case St::Dcs:
      // BEL ends an OSC but is ordinary data in a DCS body. The sink is handed a view of str_,
      // which is cleared right afterwards, so it must copy what it wants to keep.
      if (b == BEL && st_ == St::Osc) {
        st_ = St::Ground;
        if (str_.size() <= max_string) sink.osc(str_);
        str_.clear();
        return;
      }
      if (b == ESC) {
        st_ = st_ == St::Osc ? St::OscEsc : St::DcsEsc;
        return;
      }
      if (b == CAN || b == SUB) {
        st_ = St::Ground;
        str_.clear();
        return;
      }
      if (b < 0x20 && st_ == St::Osc) return;
      // One byte past the bound marks the string over-long; it is dropped.
      if (str_.size() <= max_string) str_.push_back(static_cast<char>(b));
      return;
    case St::OscEsc:
    case St::DcsEsc: {
      bool osc = st_ == St::OscEsc;
      // The string is delivered when the byte after ESC arrives, whatever that byte is. If a write
      // ends on the ESC, delivery waits for the next feed.
      if (str_.size() <= max_string) {
        if (osc)
          sink.osc(str_);
        else
          sink.dcs(0, 0, 0, str_);
      }
      str_.clear();
      return after_string_esc(b, sink);
    }
    // These strings are skipped without being stored, so they need no length bound.
    case St::Str:
      if (b == ESC)
        st_ = St::StrEsc;
      else if (b == CAN || b == SUB)
        st_ = St::Ground;
      return;
    case St::StrEsc:
      return after_string_esc(b, sink);
  }
}

// ESC inside a string: a backslash makes the string terminator, anything
// else begins a new escape sequence.
void Parser::after_string_esc(uint8_t b, ParserSink& sink) {
  // The state must be Esc before byte() runs, so that b is read as the byte following an ESC: in
  // "ESC ] 0;x ESC [" the '[' closes the title and opens a CSI.
  st_ = St::Esc;
  inter_ = 0;
  if (b == '\\')
    st_ = St::Ground;
  else
    byte(b, sink);
}

// Collects one CSI in csi_ and calls the sink on the final byte. The expected order is prefix,
// parameters, intermediates, final; a byte out of order switches to CsiIgnore, which swallows the
// rest up to a final byte.
void Parser::csi_byte(uint8_t b, ParserSink& sink) {
  Csi& c = csi_;
  if (b < 0x20) return control(b, sink);
  if (b >= '0' && b <= '9') {
    if (c.inter) {
      st_ = St::CsiIgnore;
      return;
    }
    // The first digit or separator creates parameter 0. ";5H" therefore ends with count 2, where
    // parameter 0 is not given and parameter 1 is 5, while a bare "H" has count 0.
    if (c.count == 0) c.count = 1;
    int i = c.count - 1;
    if (i < Csi::max_params) {
      // Clamping after each digit bounds the next step at 655359, so no run of digits can overflow
      // the int.
      int32_t v = c.p[i] * 10 + (b - '0');
      c.p[i] = v > 65535 ? 65535 : v;
      c.given[i] = true;
    }
    param_started_ = true;
    return;
  }
  if (b == ';' || b == ':') {
    if (c.inter) {
      st_ = St::CsiIgnore;
      return;
    }
    if (c.count == 0) c.count = 1;
    if (b == ':' && c.count - 1 < 32) c.colon |= 1u << (c.count - 1);
    if (c.count < Csi::max_params)
      ++c.count;
    else
      c.count = Csi::max_params + 1;  // extra parameters are dropped
    param_started_ = true;
    return;
  }
  if (b >= '<' && b <= '?') {
    if (param_started_ || c.prefix || c.inter) {
      st_ = St::CsiIgnore;
      return;
    }
    c.prefix = static_cast<char>(b);
    return;
  }
  if (b >= 0x20 && b <= 0x2F) {
    c.inter = static_cast<char>(b);
    return;
  }
  if (b >= 0x40 && b <= 0x7E) {
    // Ground is set before the call, so the parser is already in its next state while the sink
    // runs.
    st_ = St::Ground;
    if (c.count > Csi::max_params) c.count = Csi::max_params;
    c.final = static_cast<char>(b);
    sink.csi(c);
    return;
  }
  st_ = St::CsiIgnore;
}

}  // namespace tamba::termkit::detail
