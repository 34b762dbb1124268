// The lexer: a template text into tokens.
#include "template/tree.h"

#include "base/format.h"

namespace merrow::templating::internal {

std::pair<int, int> LineCol(std::string_view text, size_t pos) {
  int line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, static_cast<int>(pos - line_start) + 1};
}

namespace {

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  std::optional<Failure> Run() {
    size_t pos = 0;
    bool trim_next = false;
    for (;;) {
      const size_t open = in_.find("{{", pos);
      size_t text_start = pos;
      size_t text_end = open == std::string_view::npos ? in_.size() : open;
      if (trim_next) {
        while (text_start < text_end && IsBlank(in_[text_start])) ++text_start;
      }
      size_t p = open + 2;
      const bool trim_left = open != std::string_view::npos && p + 1 < in_.size() && in_[p] == '-' &&
                             IsBlank(in_[p + 1]);
      if (trim_left) {
        while (text_end > text_start && IsBlank(in_[text_end - 1])) --text_end;
        p += 2;
      }
      if (text_end > text_start) {
        Emit(Tok::Text, std::string(in_.substr(text_start, text_end - text_start)), text_start, text_end);
      }
      if (open == std::string_view::npos) break;

      if (in_.compare(p, 2, "/*") == 0) {
        const size_t close = in_.find("*/", p + 2);
        if (close == std::string_view::npos) return Failure{open, "unclosed comment"};
        size_t q = close + 2;
        if (q < in_.size() && IsBlank(in_[q]) && in_.compare(q + 1, 3, "-}}") == 0) {
          trim_next = true;
          pos = q + 4;
        } else if (in_.compare(q, 2, "}}") == 0) {
          trim_next = false;
          pos = q + 2;
        } else {
          return Failure{open, "comment ends before closing delimiter"};
        }
        continue;
      }

      Emit(Tok::Open, "{{", open, p);
      auto failed = Action(open, p, pos, trim_next);
      if (failed) return failed;
    }
    Emit(Tok::End, "", in_.size(), in_.size());
    return std::nullopt;
  }

  std::vector<Token>& tokens() { return tokens_; }

 private:
  void Emit(Tok kind, std::string text, size_t pos, size_t end) {
    tokens_.push_back(Token{kind, std::move(text), pos, end});
  }

  // Lexes the inside of an action from `p`; sets `next` past its closing
  // delimiter and `trim_next` when that delimiter trims.
  std::optional<Failure> Action(size_t open, size_t p, size_t& next, bool& trim_next) {
    const size_t n = in_.size();
    for (;;) {
      if (p >= n) return Failure{open, "unclosed action"};
      const char c = in_[p];
      if (in_.compare(p, 2, "}}") == 0) {
        Emit(Tok::Close, "}}", p, p + 2);
        next = p + 2;
        trim_next = false;
        return std::nullopt;
      }
      if (IsBlank(c)) {
        const size_t s = p;
        while (p < n && IsBlank(in_[p])) ++p;
        if (in_.compare(p, 3, "-}}") == 0) {
          Emit(Tok::Close, "-}}", p, p + 3);
          next = p + 3;
          trim_next = true;
          return std::nullopt;
        }
        Emit(Tok::Space, " ", s, p);
        continue;
      }
      const size_t s = p;
      switch (c) {
        case '|': Emit(Tok::Pipe, "|", p, p + 1); ++p; continue;
        case '(': Emit(Tok::LParen, "(", p, p + 1); ++p; continue;
        case ')': Emit(Tok::RParen, ")", p, p + 1); ++p; continue;
        case ',': Emit(Tok::Comma, ",", p, p + 1); ++p; continue;
        case '=': Emit(Tok::Assign, "=", p, p + 1); ++p; continue;
        case ':':
          if (p + 1 < n && in_[p + 1] == '=') {
            Emit(Tok::Declare, ":=", p, p + 2);
            p += 2;
            continue;
          }
          return Failure{p, "expected :="};
        case '"': {
          std::string value;
          for (++p;; ++p) {
            if (p >= n || in_[p] == '\n') return Failure{s, "unterminated quoted string"};
            if (in_[p] == '"') break;
            if (in_[p] != '\\') {
              value += in_[p];
              continue;
            }
            if (++p >= n) return Failure{s, "unterminated quoted string"};
            switch (in_[p]) {
              case '\\': value += '\\'; break;
              case '"': value += '"'; break;
              case '\'': value += '\''; break;
              case 'n': value += '\n'; break;
              case 't': value += '\t'; break;
              case 'r': value += '\r'; break;
              case 'a': value += '\a'; break;
              case 'b': value += '\b'; break;
              case 'f': value += '\f'; break;
              case 'v': value += '\v'; break;
              default: return Failure{p, base::Sprintf("unknown escape sequence \\%c", in_[p])};
            }
          }
          ++p;
          Emit(Tok::String, std::move(value), s, p);
          continue;
        }
        case '`': {
          const size_t close = in_.find('`', p + 1);
          if (close == std::string_view::npos) return Failure{s, "unterminated raw quoted string"};
          p = close + 1;
          Emit(Tok::String, std::string(in_.substr(s + 1, close - s - 1)), s, p);
          continue;
        }
        case '$':
          for (++p; p < n && IsWordChar(in_[p]);) ++p;
          Emit(Tok::Var, std::string(in_.substr(s, p - s)), s, p);
          continue;
        default:
          break;
      }
      if (c == '.' && p + 1 < n && IsWordChar(in_[p + 1]) && !IsDigit(in_[p + 1])) {
        for (++p; p < n && IsWordChar(in_[p]);) ++p;
        Emit(Tok::Field, std::string(in_.substr(s + 1, p - s - 1)), s, p);
        continue;
      }
      if (IsDigit(c) || ((c == '-' || c == '+' || c == '.') && p + 1 < n && IsDigit(in_[p + 1]))) {
        if (c == '-' || c == '+') ++p;
        while (p < n && IsDigit(in_[p])) ++p;
        if (p < n && in_[p] == '.') {
          for (++p; p < n && IsDigit(in_[p]);) ++p;
        }
        if (p < n && (in_[p] == 'e' || in_[p] == 'E')) {
          ++p;
          if (p < n && (in_[p] == '-' || in_[p] == '+')) ++p;
          while (p < n && IsDigit(in_[p])) ++p;
        }
        if (p < n && (IsWordChar(in_[p]) || in_[p] == '.')) {
          return Failure{s, base::Sprintf("bad number syntax: %q", in_.substr(s, p + 1 - s))};
        }
        Emit(Tok::Number, std::string(in_.substr(s, p - s)), s, p);
        continue;
      }
      if (c == '.') {
        Emit(Tok::Dot, ".", p, p + 1);
        ++p;
        continue;
      }
      if (IsWordChar(c)) {
        while (p < n && IsWordChar(in_[p])) ++p;
        Emit(Tok::Ident, std::string(in_.substr(s, p - s)), s, p);
        continue;
      }
      return Failure{p, base::Sprintf("unexpected %q in command", std::string(1, c))};
    }
  }

  std::string_view in_;
  std::vector<Token> tokens_;
};

}  // namespace

std::optional<Failure> Lex(std::string_view in, std::vector<Token>& tokens) {
  Lexer lexer(in);
  std::optional<Failure> failed = lexer.Run();
  tokens = std::move(lexer.tokens());
  return failed;
}

}  // namespace merrow::templating::internal
