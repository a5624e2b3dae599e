#include "core/permissions/command_line.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace ovrin::code {
namespace {

// Lines handed on (substitutions, eval, -c texts, find's -exec words) are followed this deep,
// parameter and arithmetic expansions nested this deep and a simple command peeled this often;
// beyond that the line is unknown.
constexpr int kMaxDepth = 8;
constexpr int kMaxNesting = 32;
constexpr std::size_t kMaxStages = 32;

constexpr std::size_t npos = std::string_view::npos;

struct Word {
  std::string raw;
  std::string value;     // quotes and escapes removed; expansions left as written
  bool dynamic = false;  // holds an expansion or a substitution
  bool splits = false;   // ... unquoted, or an unquoted glob or brace pattern: may become others
  bool quoted = false;   // quoted or escaped anywhere (a here-document's delimiter)
};

// A command that runs the command after its options and operands.
struct Wrapper {
  std::string_view name;
  std::string_view short_with_arg;  // option letters taking an argument
  std::string_view long_with_arg;   // long options taking the next word, each between commas
  int operands = 0;                 // words after the options that are not the command
  bool assignments = false;         // NAME=value words may follow the options
};

constexpr std::array<Wrapper, 12> kWrappers = {{
    {"env", "uCS", ",unset,chdir,split-string,", 0, true},
    {"nice", "n", ",adjustment,", 0, false},
    {"timeout", "sk", ",signal,kill-after,", 1, false},
    {"command", "", "", 0, false},
    {"builtin", "", "", 0, false},
    {"sudo", "ugCDprtTUR",
     ",user,group,close-from,chdir,prompt,role,type,command-timeout,other-user,host,chroot,", 0,
     true},
    {"doas", "uCa", "", 0, false},
    {"nohup", "", "", 0, false},
    {"stdbuf", "ioe", ",input,output,error,", 0, false},
    {"time", "fo", ",format,output,", 0, false},
    {"xargs", "adEILnPs",
     ",arg-file,delimiter,max-args,max-lines,max-procs,max-chars,process-slot-var,", 0, false},
    {"exec", "a", "", 0, false},
}};

// Reserved words that only introduce the command after them.
constexpr std::array<std::string_view, 14> kLeadingWords = {
    "!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "esac",
    "coproc"};

// Compound commands whose words up to the next operator run nothing.
constexpr std::array<std::string_view, 4> kWordsRunNothing = {"for", "select", "[[", "case"};

constexpr std::array<std::string_view, 4> kShells = {"bash", "sh", "zsh", "dash"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_gap(char c) { return c == ' ' || c == '\t'; }
bool is_operator_char(char c) { return std::string_view(";&|()<>").find(c) != npos; }
bool is_name_start(char c) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// NAME=value, NAME+=value or NAME[index]=value.
bool is_assignment(std::string_view word) {
  if (word.empty() || !is_name_start(word[0])) return false;
  std::size_t i = 1;
  while (i < word.size() && is_name_char(word[i])) ++i;
  if (i < word.size() && word[i] == '[') {
    i = word.find(']', i);
    if (i == npos) return false;
    ++i;
  }
  if (i < word.size() && word[i] == '+') ++i;
  return i < word.size() && word[i] == '=';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == npos || slash + 1 == path.size()) return path;
  return path.substr(slash + 1);
}

void analyze_line(std::string_view text, int depth, LineCommands& out);

// Reads one list of commands: to the end of the text, or to the ")" that closes a command
// substitution or a process substitution.
class Reader {
 public:
  Reader(std::string_view text, std::size_t pos, int depth, LineCommands& out)
      : text_(text), pos_(pos), depth_(depth), out_(out) {}

  // Gives the position after the list (after its closing ")").
  std::size_t run(bool until_paren) {
    int parens = 0;
    for (;;) {
      skip_blanks();
      if (pos_ >= text_.size()) {
        finish(0);
        return pos_;
      }
      const char c = text_[pos_];
      const char next = peek(1);
      if (c == '#') {
        std::size_t eol = text_.find('\n', pos_);
        pos_ = eol == npos ? text_.size() : eol;
      } else if (c == '\n') {
        ++pos_;
        finish('\n');
        read_here_documents();
      } else if (c == '(' && next == '(' && read_arithmetic(pos_ + 2)) {
        // An arithmetic command; else the two open nested subshells.
      } else if (c == '(') {
        ++pos_;
        finish('(');
        ++parens;
      } else if (c == ')') {
        ++pos_;
        finish(')');
        if (parens == 0 && until_paren) return pos_;
        if (parens > 0) --parens;
      } else if (c == '<' || c == '>' || (c == '&' && next == '>')) {
        read_redirection();
      } else if (c == ';' && next == ';' && cases_ > 0) {
        // The end of a case branch: a pattern list comes next.
        pos_ += 2;
        if (peek(0) == '&') ++pos_;
        finish(';');
        pattern_next_ = true;
      } else if (c == ';' || c == '&' || c == '|') {
        ++pos_;
        finish(c);
      } else {
        Word w = read_word();
        // The descriptor number of a redirection ("2>") is no word of the command.
        if (all_digits(w.raw) && (peek(0) == '<' || peek(0) == '>')) continue;
        words_.push_back(std::move(w));
      }
    }
  }

 private:
  struct HereDocument {
    std::string delimiter;
    bool literal;
    bool strip_tabs;
  };

  char peek(std::size_t ahead) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  void skip_blanks() {
    while (pos_ < text_.size()) {
      if (is_gap(text_[pos_])) {
        ++pos_;
      } else if (text_[pos_] == '\\' && peek(1) == '\n') {
        pos_ += 2;
      } else {
        break;
      }
    }
  }

  // Gives up on the rest of the text: it cannot be followed.
  void give_up() {
    out_.unknown = true;
    pos_ = text_.size();
  }

  // A line of its own, one level deeper.
  void follow(std::string_view text) {
    if (depth_ + execs_ + 1 > kMaxDepth) {
      out_.unknown = true;
      return;
    }
    analyze_line(text, depth_ + execs_ + 1, out_);
  }

  // The list of a substitution starting at `from`; continues after its ")".
  void follow_list(std::size_t from) {
    if (depth_ + 1 > kMaxDepth) return give_up();
    pos_ = Reader(text_, from, depth_ + 1, out_).run(true);
  }

  void read_redirection() {
    bool here = false;
    bool strip_tabs = false;
    if (text_[pos_] == '&') ++pos_;  // &> and &>>
    const char c = text_[pos_++];
    if (peek(0) == '(') return follow_list(pos_ + 1);  // <(...) and >(...)
    if (c == '<' && peek(0) == '<') {
      ++pos_;
      if (peek(0) == '<') {
        ++pos_;  // a here-string: its word only
      } else {
        here = true;
        if (peek(0) == '-') {
          ++pos_;
          strip_tabs = true;
        }
      }
    } else if (peek(0) == '>' || peek(0) == '&' || peek(0) == '|') {
      ++pos_;
    }
    skip_blanks();
    if (pos_ >= text_.size() || text_[pos_] == '\n' || is_operator_char(text_[pos_])) return;
    Word target = read_word();
    if (here) pending_.push_back({std::move(target.value), target.quoted, strip_tabs});
  }

  // Bodies of the here-documents of the line just ended. Unquoted delimiters leave their
  // substitutions to run.
  void read_here_documents() {
    for (const HereDocument& doc : pending_) {
      while (pos_ < text_.size()) {
        std::size_t eol = text_.find('\n', pos_);
        if (eol == npos) eol = text_.size();
        std::string_view line = text_.substr(pos_, eol - pos_);
        if (doc.strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        if (line == doc.delimiter || doc.literal) {
          pos_ = std::min(eol + 1, text_.size());
          if (line == doc.delimiter) break;
          continue;
        }
        Word ignored;
        read_double_quoted(ignored, '\n');
      }
    }
    pending_.clear();
  }

  // An arithmetic expression from `from` up to the "))" that closes it; its substitutions run.
  // False, with nothing read, when its first ")" at depth zero is not doubled: then it was a
  // subshell after all, as the shell reads it.
  bool read_arithmetic(std::size_t from) {
    std::size_t close = from;
    for (int depth = 0; close < text_.size(); ++close) {
      if (text_[close] == '(' && ++depth > kMaxNesting) {
        give_up();
        return true;
      }
      if (text_[close] == '(') {
        continue;
      } else if (text_[close] == ')' && depth > 0) {
        --depth;
      } else if (text_[close] == ')') {
        break;
      }
    }
    if (close + 1 >= text_.size() || text_[close + 1] != ')') return false;
    if (++nesting_ > kMaxNesting) {
      give_up();
      return true;
    }
    pos_ = from;
    while (pos_ < close) {
      Word ignored;
      if (text_[pos_] == '$') {
        read_dollar(ignored, true);
      } else if (text_[pos_] == '`') {
        read_backquoted(ignored);
      } else {
        ++pos_;
      }
    }
    --nesting_;
    pos_ = std::max(pos_, close + 2);
    return true;
  }

  Word read_word() {
    Word w;
    const std::size_t start = pos_;
    bool brace_open = false, brace_close = false, brace_list = false;
    std::size_t bracket = npos;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (is_gap(c) || c == '\n' || is_operator_char(c)) break;
      if (c == '\\') {
        if (peek(1) == '\n') {
          pos_ += 2;
          continue;
        }
        w.quoted = true;
        if (pos_ + 1 < text_.size()) w.value += text_[pos_ + 1];
        pos_ = std::min(pos_ + 2, text_.size());
        continue;
      }
      if (c == '\'') {
        std::size_t end = text_.find('\'', pos_ + 1);
        if (end == npos) end = text_.size();
        w.value.append(text_.substr(pos_ + 1, end - pos_ - 1));
        w.quoted = true;
        pos_ = std::min(end + 1, text_.size());
        continue;
      }
      if (c == '"') {
        ++pos_;
        w.quoted = true;
        read_double_quoted(w, '"');
        continue;
      }
      if (c == '`') {
        read_backquoted(w);
        w.splits = true;
        continue;
      }
      if (c == '$') {
        read_dollar(w, false);
        continue;
      }
      if (c == '*' || c == '?') w.splits = true;
      if (c == '[' && bracket == npos) bracket = w.value.size();
      if (c == ']' && bracket != npos) w.splits = true;
      if (c == '{') brace_open = true;
      if (c == '}' && brace_open) brace_close = true;
      if (c == ',' || (c == '.' && peek(1) == '.')) brace_list = brace_list || brace_open;
      w.value += c;
      ++pos_;
    }
    if (brace_open && brace_close && brace_list) w.splits = true;
    w.raw = std::string(text_.substr(start, pos_ - start));
    return w;
  }

  // Double-quoted text up to `end` (consumed); also an unquoted here-document's line.
  void read_double_quoted(Word& w, char end) {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == end) {
        ++pos_;
        return;
      }
      if (c == '\\' && std::string_view("$`\"\\\n").find(peek(1)) != npos && peek(1) != '\0') {
        if (peek(1) != '\n') w.value += peek(1);
        pos_ += 2;
        continue;
      }
      if (c == '$') {
        read_dollar(w, true);
        continue;
      }
      if (c == '`') {
        read_backquoted(w);
        continue;
      }
      w.value += c;
      ++pos_;
    }
  }

  // A "$" and what follows it.
  void read_dollar(Word& w, bool in_quotes) {
    const std::size_t start = pos_;
    const char n = peek(1);
    auto expanded = [&] {
      w.dynamic = true;
      w.splits = w.splits || !in_quotes;
      w.value.append(text_.substr(start, pos_ - start));
    };
    if (!in_quotes && (n == '\'' || n == '"')) {
      // $'...' and $"...": their text is only known after escapes or translation.
      pos_ += 2;
      if (n == '"') {
        Word inner;
        read_double_quoted(inner, '"');
      } else {
        while (pos_ < text_.size() && text_[pos_] != '\'') pos_ += text_[pos_] == '\\' ? 2 : 1;
        pos_ = std::min(pos_ + 1, text_.size());
      }
      w.quoted = true;
      w.dynamic = true;
      w.value.append(text_.substr(start, pos_ - start));
      return;
    }
    if (n == '(' && peek(2) == '(' && read_arithmetic(pos_ + 3)) {
      // $((...)); else a command substitution that opens with a subshell.
    } else if (n == '(') {
      follow_list(pos_ + 2);
    } else if (n == '{') {
      pos_ += 2;
      read_braced();
    } else if (is_name_start(n)) {
      pos_ += 2;
      while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    } else if (n != '\0' && std::string_view("0123456789@*#?$!-").find(n) != npos) {
      pos_ += 2;
    } else {
      // A lone dollar is itself.
      w.value += '$';
      ++pos_;
      return;
    }
    expanded();
  }

  // The rest of a "${...}"; its substitutions run.
  void read_braced() {
    if (++nesting_ > kMaxNesting) return give_up();
    int depth = 1;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\') {
        pos_ = std::min(pos_ + 2, text_.size());
      } else if (c == '\'') {
        std::size_t end = text_.find('\'', pos_ + 1);
        pos_ = end == npos ? text_.size() : end + 1;
      } else if (c == '"' || c == '$' || c == '`') {
        Word ignored;
        if (c == '"') {
          ++pos_;
          read_double_quoted(ignored, '"');
        } else if (c == '$') {
          read_dollar(ignored, true);
        } else {
          read_backquoted(ignored);
        }
      } else {
        ++pos_;
        if (c == '{') ++depth;
        if (c == '}' && --depth == 0) break;
      }
    }
    --nesting_;
  }

  // A `...` substitution: its text, unescaped, is a line of its own.
  void read_backquoted(Word& w) {
    const std::size_t start = pos_++;
    std::string inner;
    while (pos_ < text_.size() && text_[pos_] != '`') {
      if (text_[pos_] == '\\' && std::string_view("\\`$").find(peek(1)) != npos &&
          peek(1) != '\0') {
        inner += peek(1);
        pos_ += 2;
        continue;
      }
      inner += text_[pos_++];
    }
    pos_ = std::min(pos_ + 1, text_.size());
    w.dynamic = true;
    w.value.append(text_.substr(start, pos_ - start));
    follow(inner);
  }

  // The words read so far make one simple command; `end` is the character that ended it.
  void finish(char end) {
    if (words_.empty()) return;
    std::vector<Word> words = std::move(words_);
    words_.clear();
    if (pattern_next_ && words[0].raw != "esac") {
      pattern_next_ = false;
      if (end == ')') return;  // a case pattern list
    }
    pattern_next_ = false;
    std::size_t head = 0;
    while (head + 1 < words.size() && one_of(kLeadingWords, words[head].raw)) ++head;
    if (words[head].raw == "case") {
      ++cases_;
      // "case x in a)" holds its first pattern.
      pattern_next_ = end != ')';
      return;
    }
    if (words[0].raw == "esac" && cases_ > 0) --cases_;
    simple(words);
  }

  void add_stage(const std::vector<Word>& words, std::size_t from) {
    std::string raw = words[from].raw;
    std::string rest;
    for (std::size_t j = from + 1; j < words.size(); ++j) {
      raw += ' ';
      raw += words[j].raw;
      rest += ' ';
      rest += words[j].value;
    }
    const std::string_view value = words[from].value;
    const std::string_view base = base_name(value);
    std::string canonical = std::string(base) + rest;
    const bool same = canonical == raw;
    out_.commands.push_back(std::move(raw));
    if (!same) out_.commands.push_back(std::move(canonical));
    if (base.size() != value.size()) out_.commands.push_back(std::string(value) + rest);
  }

  void simple(const std::vector<Word>& words) {
    const std::size_t n = words.size();
    std::size_t i = 0;
    // After env or sudo, NAME=value words set variables even when quoted.
    bool assigning = false;
    for (std::size_t stage = 0; i < n; ++stage) {
      if (stage == kMaxStages) {
        out_.unknown = true;
        return;
      }
      add_stage(words, i);
      const Word& w = words[i];
      if (is_assignment(w.raw) || (assigning && is_assignment(w.value))) {
        ++i;
        continue;
      }
      assigning = false;
      if (one_of(kLeadingWords, w.raw)) {
        ++i;
        continue;
      }
      if (w.raw == "function") {
        i += 2;
        continue;
      }
      if (one_of(kWordsRunNothing, w.raw)) return;
      if (w.splits || w.dynamic) {
        out_.unknown = true;
        return;
      }
      const std::string_view name = base_name(w.value);
      auto wrapper = std::find_if(kWrappers.begin(), kWrappers.end(),
                                  [name](const Wrapper& x) { return x.name == name; });
      if (wrapper != kWrappers.end()) {
        std::optional<std::size_t> next = peel(*wrapper, words, i);
        if (!next) return;
        i = *next;
        assigning = wrapper->assignments;
        continue;
      }
      if (name == "eval") return hand_on(words, i + 1);
      if (one_of(kShells, name)) return shell_text(words, i + 1);
      if (name == "find") return find_commands(words, i + 1);
      return;
    }
  }

  // The words from `from` on joined as eval joins them.
  void hand_on(const std::vector<Word>& words, std::size_t from) {
    std::string text;
    for (std::size_t j = from; j < words.size(); ++j) {
      if (words[j].dynamic) {
        out_.unknown = true;
        return;
      }
      if (j > from) text += ' ';
      text += words[j].value;
    }
    follow(text);
  }

  // The text of a shell's -c, after the shell's options starting at `from`.
  void shell_text(const std::vector<Word>& words, std::size_t j) {
    const std::size_t n = words.size();
    bool command = false;
    bool input = false;
    while (j < n) {
      const Word& w = words[j];
      if (w.splits) {
        out_.unknown = true;
        return;
      }
      const std::string_view v = w.value;
      if (v == "--" || v == "-") {
        ++j;
        break;
      }
      if (v.size() < 2 || (v[0] != '-' && v[0] != '+')) break;
      if (v[1] == '-') {
        j += v == "--rcfile" || v == "--init-file" ? 2 : 1;
        continue;
      }
      bool takes = false;
      for (char c : v.substr(1)) {
        command = command || c == 'c';
        input = input || c == 's';
        takes = takes || c == 'o' || c == 'O';
      }
      j += takes ? 2 : 1;
    }
    // Without -c the shell runs the script its operand names; with -s or no operand, its input,
    // which the line does not show ("echo rm x | bash").
    if (!command) {
      if (input || j >= n) out_.unknown = true;
      return;
    }
    if (j >= n) return;
    if (words[j].dynamic) {
      out_.unknown = true;
      return;
    }
    follow(words[j].value);
  }

  // find runs the words of each -exec, -execdir, -ok and -okdir, up to its ";" or "{} +", as a
  // command of their own: as words, not read again. "{}" is each file found, so a command word
  // or a handed-on text holding it is unknown.
  void find_commands(const std::vector<Word>& words, std::size_t j) {
    const std::size_t n = words.size();
    for (; j < n; ++j) {
      const std::string_view v = words[j].value;
      if (v != "-exec" && v != "-execdir" && v != "-ok" && v != "-okdir") continue;
      std::vector<Word> command;
      for (++j; j < n && words[j].value != ";"; ++j) {
        if (words[j].value == "+" && !command.empty() && command.back().value == "{}") break;
        command.push_back(words[j]);
        if (command.back().value.find("{}") != npos) command.back().dynamic = true;
      }
      if (command.empty()) continue;
      if (depth_ + execs_ + 1 > kMaxDepth) {
        out_.unknown = true;
        return;
      }
      ++execs_;
      simple(command);
      --execs_;
    }
  }

  // The index of the command after the wrapper at `i` and its options; nothing when the rest
  // is unknown or was handed on as a line of its own (env -S).
  std::optional<std::size_t> peel(const Wrapper& wrapper, const std::vector<Word>& words,
                                  std::size_t i) {
    const std::size_t n = words.size();
    const bool env = wrapper.name == "env";
    std::optional<Word> split;  // env -S: a text split into the command and its words
    bool unknown = false;
    std::size_t j = i + 1;
    // The argument of an option: the rest of its word, else the next word.
    auto argument = [&](std::string_view attached) -> Word {
      if (!attached.empty()) {
        Word arg;
        arg.value = attached;
        arg.dynamic = words[j].dynamic;
        return arg;
      }
      if (j + 1 >= n) return Word{};
      ++j;
      unknown = unknown || words[j].splits;
      return words[j];
    };
    for (; j < n && !unknown; ++j) {
      const std::string_view v = words[j].value;
      if (words[j].splits) {
        unknown = true;
        break;
      }
      if (v == "--") {
        ++j;
        break;
      }
      if (env && v == "-") continue;
      if (v.size() < 2 || v[0] != '-') break;
      if (v[1] == '-') {
        const std::string_view opt = v.substr(2);
        const std::size_t eq = opt.find('=');
        const std::string_view key = opt.substr(0, eq);
        if (wrapper.long_with_arg.find("," + std::string(key) + ",") == npos) continue;
        Word arg = argument(eq == npos ? "" : opt.substr(eq + 1));
        if (env && key == "split-string") split = std::move(arg);
        continue;
      }
      for (std::size_t k = 1; k < v.size(); ++k) {
        if (wrapper.short_with_arg.find(v[k]) == npos) continue;
        Word arg = argument(v.substr(k + 1));
        if (env && v[k] == 'S') split = std::move(arg);
        break;
      }
    }
    for (int k = 0; k < wrapper.operands && j < n && !unknown; ++k, ++j) {
      unknown = words[j].splits;
    }
    if (unknown || (split && split->dynamic)) {
      out_.unknown = true;
      return std::nullopt;
    }
    if (split) {
      std::string text = std::move(split->value);
      for (std::size_t k = j; k < n; ++k) text += " " + words[k].raw;
      follow(text);
      return std::nullopt;
    }
    return j;
  }

  std::string_view text_;
  std::size_t pos_;
  int depth_;
  LineCommands& out_;
  std::vector<Word> words_;
  std::vector<HereDocument> pending_;
  int nesting_ = 0;  // parameter and arithmetic expansions open
  int execs_ = 0;    // find commands being read inside one another
  int cases_ = 0;
  bool pattern_next_ = false;
};

void analyze_line(std::string_view text, int depth, LineCommands& out) {
  Reader(text, 0, depth, out).run(false);
}

}  // namespace

LineCommands line_commands(std::string_view line) {
  LineCommands out;
  analyze_line(line, 0, out);
  return out;
}

}  // namespace ovrin::code
