// The byte-stream front end: a VT500-style state machine that frames escape
// sequences and decodes UTF-8 across writes. Its state lives between
// writes, so a sequence or character split over two writes is the same as
// one written whole. Parameters and strings are bounded: extra parameters
// are dropped, an over-long string is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamba::termkit::detail {

struct Csi {
  static constexpr int max_params = 24;
  char prefix = 0;  // '?', '>', '<', '=' or 0
  char inter = 0;   // last intermediate byte (' ', '$', '"', '!', ...) or 0
  char final = 0;
  int count = 0;  // parameters given (an empty one counts)
  int32_t p[max_params] = {};
  bool given[max_params] = {};
  uint32_t colon = 0;  // bit i: parameter i is followed by ':'
  int32_t at(int i, int32_t def) const { return i < count && given[i] ? p[i] : def; }
  // CSI parameters where 0 means the default of 1.
  int32_t at1(int i) const {
    int32_t v = at(i, 1);
    return v == 0 ? 1 : v;
  }
};

class ParserSink {
 public:
  virtual ~ParserSink() = default;
  virtual void print(const char32_t* cps, std::size_t n) = 0;
  virtual void execute(uint8_t c0) = 0;
  virtual void esc(char inter, char final) = 0;
  virtual void csi(const Csi& csi) = 0;
  virtual void osc(std::string_view body) = 0;
  virtual void dcs(char prefix, char inter, char final, std::string_view body) = 0;
};

class Parser {
 public:
  static constexpr std::size_t max_string = 4u << 20;  // OSC and DCS bodies

  void feed(std::string_view bytes, ParserSink& sink);
  void reset();

 private:
  enum class St : uint8_t {
    Ground,
    Esc,
    EscInter,
    CsiParam,
    CsiIgnore,
    Osc,
    OscEsc,
    Dcs,
    DcsEsc,
    Str,
    StrEsc
  };
  void flush_print(ParserSink& sink);
  void push_cp(char32_t cp, ParserSink& sink);
  void byte(uint8_t b, ParserSink& sink);
  void control(uint8_t b, ParserSink& sink);
  void csi_byte(uint8_t b, ParserSink& sink);
  void after_string_esc(uint8_t b, ParserSink& sink);
  void begin_csi();

  St st_ = St::Ground;
  // UTF-8 decoding
  uint32_t cp_ = 0;
  int need_ = 0;
  int seen_ = 0;
  uint32_t min_ = 0;
  // print batch
  static constexpr std::size_t batch = 256;
  char32_t buf_[batch];
  std::size_t nbuf_ = 0;
  // sequences
  char inter_ = 0;
  Csi csi_;
  bool param_started_ = false;
  std::string str_;
  char dcs_prefix_ = 0, dcs_inter_ = 0, dcs_final_ = 0;
  bool dcs_head_ = false;
};

}  // namespace tamba::termkit::detail
