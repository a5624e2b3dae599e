#include "core/permissions/command_line.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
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
// Each word of a simple command starts a command a deny rule is tested against; past this many
// the line is unknown, so a huge command costs no quadratic matching.
constexpr std::size_t kMaxWords = 1024;

constexpr std::size_t npos = std::string_view::npos;

struct Word {
  std::string raw;
  std::string value;     // quotes and escapes removed; expansions left as written
  bool dynamic = false;  // holds an expansion or a substitution
  bool splits = false;   // ... unquoted, or an unquoted glob or brace pattern: may become others
  bool quoted = false;   // quoted or escaped anywhere (a here-document's delimiter)
  bool input = false;    // a process substitution: a file whose text a command computes
  // The value with each expansion as "_": what the command is given that the line shows.
  // Read again as a line it follows no substitution twice.
  std::string shown;

  void add(char c) {
    value += c;
    shown += c;
  }
  void add(std::string_view text) {
    value.append(text);
    shown.append(text);
  }
  void expand(std::string_view text) {
    value.append(text);
    shown += '_';
  }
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

constexpr std::array<std::string_view, 9> kShells = {"bash", "sh",  "zsh",  "dash", "rbash",
                                                     "ksh",  "mksh", "ash", "yash"};

// Words that open a compound command: after "coproc NAME" they make NAME the name.
constexpr std::array<std::string_view, 9> kCompoundOpeners = {
    "{", "while", "until", "if", "for", "select", "case", "[[", "function"};

// Variables whose text the shell runs or reads later (prompts and xtrace's PS4, start-up files,
// options, the alias and command hash tables); exported functions are BASH_FUNC_name%%.
constexpr std::array<std::string_view, 11> kRunLaterVariables = {
    "BASH_ENV", "SHELLOPTS", "BASHOPTS", "PS0",          "PS1",      "PS2",
    "PS3",      "PS4",       "PROMPT_COMMAND", "BASH_ALIASES", "BASH_CMDS"};

// Characters after which "(" continues a word as a pattern group (extended globs).
constexpr std::string_view kExtglobChars = "?*+@!";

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

// A file whose text the line does not show: the input (/dev/stdin, /dev/fd/N, /proc/self/fd/N
// and the rest of /dev and /proc, also reached by climbing out of a relative path) or a process
// substitution.
bool names_input(const Word& w) {
  if (w.input) return true;
  const std::string path = std::filesystem::path(w.value).lexically_normal().generic_string();
  std::string_view rest = path;
  if (rest.starts_with("/")) {
    rest.remove_prefix(1);
  } else {
    const std::size_t climb = rest.rfind("../");
    if (climb == npos && rest != "..") return false;
    rest = climb == npos ? std::string_view() : rest.substr(climb + 3);
  }
  return rest.starts_with("dev/") || rest.starts_with("proc/") || rest == "dev" || rest == "proc";
}

// Whether `value` sets or names a variable whose text runs later ("PS4=...", "read PS4",
// "declare -n r=PS4", "BASH_FUNC_ls%%=...").
bool names_run_later_variable(std::string_view value) {
  auto names = [](std::string_view v) {
    if (v.starts_with("BASH_FUNC_")) return true;
    return std::any_of(kRunLaterVariables.begin(), kRunLaterVariables.end(),
                       [v](std::string_view name) {
                         if (!v.starts_with(name)) return false;
                         const std::string_view rest = v.substr(name.size());
                         return rest.empty() || rest[0] == '=' || rest[0] == '[' ||
                                rest.starts_with("+=");
                       });
  };
  const std::size_t eq = value.find('=');
  return names(value) || (eq != npos && names(value.substr(eq + 1)));
}

// A subscript holding a command substitution ("a[$(rm x)]"): arithmetic that reads the
// variable holding it runs the substitution.
bool subscript_runs(std::string_view value) {
  const std::size_t open = value.find('[');
  if (open == npos) return false;
  const std::string_view rest = value.substr(open);
  return rest.find("$(") != npos || rest.find('`') != npos;
}

// Text that, read as a line, may hold more than one word or some shell syntax.
bool holds_line_syntax(std::string_view text) {
  return text.find_first_of(" \t\n;&|<>()`$\\'\"") != npos;
}

struct Analysis {
  LineCommands out;
  bool input_fed = false;          // a pipe or an input redirection somewhere in what was read
  bool shell_reads_input = false;  // a shell named at a later word with no script and no text
};

void analyze_line(std::string_view text, int depth, Analysis& a);

// Reads one list of commands: to the end of the text, or to the ")" that closes a command
// substitution or a process substitution.
class Reader {
 public:
  Reader(std::string_view text, std::size_t pos, int depth, Analysis& a)
      : text_(text), pos_(pos), depth_(depth), a_(a) {}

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
      } else if ((c == '<' || c == '>') && next == '(') {
        words_.push_back(read_word());  // a process substitution is a word
      } else if (c == '<' || c == '>' || (c == '&' && next == '>')) {
        read_redirection();
      } else if (c == ';' && next == ';' && cases_ > 0) {
        // The end of a case branch: a pattern list comes next.
        pos_ += 2;
        if (peek(0) == '&') ++pos_;
        finish(';');
        pattern_next_ = true;
      } else if ((c == '|' || c == '&') && next == c) {
        pos_ += 2;
        finish(';');
      } else if (c == ';' || c == '&' || c == '|') {
        ++pos_;
        if (c == '|') a_.input_fed = true;
        finish(c);
      } else {
        const bool command_word = at_command_word();
        // Without extended globs "!(" is "!" and a subshell; with them, a pattern run as the
        // command. Read as the first, and unknown for the second.
        if (command_word && c == '!' && next == '(') a_.out.unknown = true;
        Word w = read_word();
        // The descriptor number of a redirection ("2>") is no word of the command.
        if (all_digits(w.raw) && (peek(0) == '<' || peek(0) == '>')) continue;
        const bool condition = command_word && w.raw == "[[";
        words_.push_back(std::move(w));
        if (condition) read_condition();
      }
    }
  }

 private:
  struct HereDocument {
    std::string delimiter;
    bool literal;
    bool strip_tabs;
  };

  // Whether the next word stands where a command word may: only reserved words before it (a
  // few: no command has more, and a long run of them costs no quadratic look).
  bool at_command_word() const {
    return words_.size() <= 16 &&
           std::all_of(words_.begin(), words_.end(),
                       [](const Word& w) { return one_of(kLeadingWords, w.raw); });
  }

  // The words of a "[[ ... ]]" after its "[[", up to and with its "]]": "<", ">", "(", ")",
  // "&&" and "||" are its own operators there, not redirections or lists, a pattern may hold
  // extended-glob groups, and the word after "=~" may hold parentheses and "|".
  void read_condition() {
    bool regex = false;
    for (;;) {
      while (pos_ < text_.size()) {
        if (is_gap(text_[pos_]) || text_[pos_] == '\n') {
          ++pos_;
        } else if (text_[pos_] == '\\' && peek(1) == '\n') {
          pos_ += 2;
        } else {
          break;
        }
      }
      if (pos_ >= text_.size()) return;
      const char c = text_[pos_];
      const char next = peek(1);
      if (!regex) {
        if ((c == '&' || c == '|') && next == c) {
          pos_ += 2;
          continue;
        }
        if (((c == '<' || c == '>') && next != '(') || c == '(' || c == ')') {
          ++pos_;
          continue;
        }
      }
      // Anything else ends no condition: bash refuses the line there.
      if (c == ';' || c == '&' || (c == '|' && !regex)) return;
      const std::size_t before = pos_;
      Word w = read_word(regex ? WordMode::Regex : WordMode::Condition);
      if (pos_ == before) ++pos_;
      regex = w.raw == "=~";
      const bool end = w.raw == "]]";
      words_.push_back(std::move(w));
      if (end) return;
    }
  }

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
    a_.out.unknown = true;
    pos_ = text_.size();
  }

  // A line of its own, one level deeper.
  void follow(std::string_view text) {
    if (depth_ + execs_ + 1 > kMaxDepth) {
      a_.out.unknown = true;
      return;
    }
    analyze_line(text, depth_ + execs_ + 1, a_);
  }

  // The list of a substitution starting at `from`; continues after its ")".
  void follow_list(std::size_t from) {
    if (depth_ + 1 > kMaxDepth) return give_up();
    pos_ = Reader(text_, from, depth_ + 1, a_).run(true);
  }

  void read_redirection() {
    bool here = false;
    bool strip_tabs = false;
    if (text_[pos_] == '&') ++pos_;  // &> and &>>
    const char c = text_[pos_++];
    if (c == '<') a_.input_fed = true;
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
    if (pos_ >= text_.size() || text_[pos_] == '\n') return;
    const bool substitution = (peek(0) == '<' || peek(0) == '>') && peek(1) == '(';
    if (is_operator_char(text_[pos_]) && !substitution) return;
    Word target = read_word();
    if (here) {
      pending_.push_back({here_delimiter(target.raw), target.quoted, strip_tabs});
    } else if (c == '<' && subscript_runs(target.shown)) {
      a_.out.unknown = true;  // an input that arithmetic may read ("read x <<< 'a[$(...)]'")
    }
  }

  // A here-document's delimiter as bash ends the document: the word with its quotes removed,
  // "$'...'" and "$\"...\"" standing for their text as written, and no expansion.
  static std::string here_delimiter(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '$' && i + 1 < raw.size() && (raw[i + 1] == '\'' || raw[i + 1] == '"')) continue;
      if (c == '\\') {
        if (i + 1 < raw.size()) out += raw[++i];
      } else if (c == '\'') {
        const std::size_t end = std::min(raw.find('\'', i + 1), raw.size());
        out.append(raw.substr(i + 1, end - i - 1));
        i = end;
      } else if (c == '"') {
        for (++i; i < raw.size() && raw[i] != '"'; ++i) {
          if (raw[i] == '\\' && i + 1 < raw.size() &&
              std::string_view("$`\"\\").find(raw[i + 1]) != npos)
            ++i;
          out += raw[i];
        }
      } else {
        out += c;
      }
    }
    return out;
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
          if (subscript_runs(line)) a_.out.unknown = true;
          continue;
        }
        Word body;
        read_double_quoted(body, '\n');
        if (subscript_runs(body.shown)) a_.out.unknown = true;
      }
    }
    pending_.clear();
  }

  // Where the group opened before `from` closes: the matching `close`, skipping quoted text and
  // escapes as bash's reading of a matched pair does; npos when the text ends first, or when the
  // groups nest too deep, which gives up on the rest.
  std::size_t find_close(std::size_t from, char open, char close) {
    int depth = 0;
    for (std::size_t i = from; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '\'') {
        i = text_.find('\'', i + 1);
        if (i == npos) return npos;
      } else if (c == '"') {
        for (++i; i < text_.size() && text_[i] != '"'; ++i) {
          if (text_[i] == '\\') ++i;
        }
        if (i >= text_.size()) return npos;
      } else if (c == '`') {
        for (++i; i < text_.size() && text_[i] != '`'; ++i) {
          if (text_[i] == '\\') ++i;
        }
        if (i >= text_.size()) return npos;
      } else if (c == open && ++depth > kMaxNesting) {
        give_up();
        return npos;
      } else if (c == close && depth-- == 0) {
        return i;
      }
    }
    return npos;
  }

  // The text from `from` to `end` (an arithmetic expression, a pattern group, a subscript):
  // no commands of its own, but its substitutions run.
  void read_span(std::size_t from, std::size_t end) {
    if (++nesting_ > kMaxNesting) return give_up();
    pos_ = from;
    while (pos_ < end) {
      const char c = text_[pos_];
      Word ignored;
      if (c == '\\') {
        pos_ += 2;
      } else if (c == '\'') {
        pos_ = std::min(text_.find('\'', pos_ + 1), text_.size()) + 1;
      } else if (c == '"') {
        ++pos_;
        read_double_quoted(ignored, '"');
      } else if (c == '$') {
        read_dollar(ignored, true);
      } else if (c == '`') {
        read_backquoted(ignored);
      } else {
        ++pos_;
      }
    }
    --nesting_;
    pos_ = std::min(std::max(pos_, end + 1), text_.size());
  }

  // An arithmetic expression from `from` up to the "))" that closes it; its substitutions run.
  // False, with nothing read, when its first ")" at depth zero is not doubled: then it was a
  // subshell after all, as the shell reads it.
  bool read_arithmetic(std::size_t from) {
    const std::size_t close = find_close(from, '(', ')');
    if (close == npos) return pos_ >= text_.size();  // true when it gave up
    if (close + 1 >= text_.size() || text_[close + 1] != ')') return false;
    read_span(from, close);
    pos_ = std::max(pos_, close + 2);
    return true;
  }

  // A group of a word that runs to its matching ")" (an extended-glob pattern, a regular
  // expression's parentheses): appended to the word, its substitutions run.
  void read_group(Word& w) {
    const std::size_t start = pos_;
    const std::size_t close = find_close(pos_ + 1, '(', ')');
    if (close == npos) return give_up();
    read_span(start + 1, close);
    w.dynamic = true;
    w.expand(text_.substr(start, close + 1 - start));
  }

  // The list of a compound assignment "NAME=(...)" from its "(": words and comments only, to
  // its ")"; no redirections or here-documents there.
  void read_compound_assignment(Word& w) {
    const std::size_t start = pos_++;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (is_gap(c) || c == '\n') {
        ++pos_;
      } else if (c == ')') {
        ++pos_;
        break;
      } else if (c == '#') {
        pos_ = std::min(text_.find('\n', pos_), text_.size());
      } else if (is_operator_char(c) && !((c == '<' || c == '>') && peek(1) == '(')) {
        ++pos_;
      } else {
        const std::size_t before = pos_;
        read_word();
        if (pos_ == before) ++pos_;
      }
    }
    w.dynamic = true;
    w.expand(text_.substr(start, pos_ - start));
  }

  enum class WordMode { Command, Condition, Regex };

  Word read_word(WordMode mode = WordMode::Command) {
    Word w;
    const std::size_t start = pos_;
    bool brace_open = false, brace_close = false, brace_list = false;
    std::size_t bracket = npos;
    std::size_t glob_char = npos;  // where an unquoted extended-glob character was last seen
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if ((c == '<' || c == '>') && peek(1) == '(') {
        // A process substitution: a file name that the command reads or writes.
        const std::size_t from = pos_;
        follow_list(pos_ + 2);
        w.dynamic = true;
        w.input = true;
        w.expand(text_.substr(from, pos_ - from));
        continue;
      }
      if (c == '(') {
        // "!(" opening a command is "!" and a subshell (read so; the caller marks it unknown).
        const bool bang = mode == WordMode::Command && pos_ == start + 1 && text_[start] == '!';
        if (mode == WordMode::Regex || (glob_char != npos && glob_char + 1 == pos_ && !bang)) {
          read_group(w);
          w.splits = w.splits || mode != WordMode::Regex;
          continue;
        }
        if (mode == WordMode::Command && is_assignment(text_.substr(start, pos_ - start)) &&
            text_[pos_ - 1] == '=') {
          read_compound_assignment(w);
          continue;
        }
      }
      if (c == '|' && mode == WordMode::Regex) {
        w.add(c);
        ++pos_;
        continue;
      }
      if (is_gap(c) || c == '\n' || is_operator_char(c)) break;
      if (c == '\\') {
        if (peek(1) == '\n') {
          pos_ += 2;
          continue;
        }
        w.quoted = true;
        if (pos_ + 1 < text_.size()) w.add(text_[pos_ + 1]);
        pos_ = std::min(pos_ + 2, text_.size());
        continue;
      }
      if (c == '\'') {
        std::size_t end = text_.find('\'', pos_ + 1);
        if (end == npos) end = text_.size();
        w.add(text_.substr(pos_ + 1, end - pos_ - 1));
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
      if (kExtglobChars.find(c) != npos) glob_char = pos_;
      if (c == '*' || c == '?') w.splits = true;
      if (c == '[' && bracket == npos) bracket = w.value.size();
      if (c == ']' && bracket != npos) w.splits = true;
      if (c == '{') brace_open = true;
      if (c == '}' && brace_open) brace_close = true;
      if (c == ',' || (c == '.' && peek(1) == '.')) brace_list = brace_list || brace_open;
      w.add(c);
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
        if (peek(1) != '\n') w.add(peek(1));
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
      w.add(c);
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
      w.expand(text_.substr(start, pos_ - start));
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
      w.expand(text_.substr(start, pos_ - start));
      return;
    }
    if (n == '(' && peek(2) == '(' && read_arithmetic(pos_ + 3)) {
      // $((...)); else a command substitution that opens with a subshell.
    } else if (n == '(') {
      follow_list(pos_ + 2);
    } else if (n == '[') {
      // $[...], the old arithmetic form.
      const std::size_t close = find_close(pos_ + 2, '[', ']');
      if (close == npos) return give_up();
      read_span(pos_ + 2, close);
    } else if (n == '{') {
      // "${ list; }" and "${| list; }" run a list in newer shells.
      const char after = peek(2);
      if (is_gap(after) || after == '\n' || after == '|') a_.out.unknown = true;
      pos_ += 2;
      read_braced();
    } else if (is_name_start(n)) {
      pos_ += 2;
      while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    } else if (n != '\0' && std::string_view("0123456789@*#?$!-").find(n) != npos) {
      pos_ += 2;
    } else {
      // A lone dollar is itself.
      w.add('$');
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
    w.expand(text_.substr(start, pos_ - start));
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
    a_.out.commands.push_back(std::move(raw));
    if (!same) a_.out.commands.push_back(std::move(canonical));
    if (base.size() != value.size()) a_.out.commands.push_back(std::string(value) + rest);
  }

  void simple(const std::vector<Word>& words) {
    for (const Word& w : words) {
      if (names_run_later_variable(w.shown) || subscript_runs(w.shown)) a_.out.unknown = true;
    }
    std::vector<char> handed(words.size(), 0);
    if (peeled(words, handed)) later_words(words, handed);
  }

  // The stages of a simple command, one wrapper peeled at a time, and what its command hands on.
  // False when its words run nothing (for, case, [[). `handed` marks the words that were read
  // as a line of their own here. `later`: the words from a later word of a command on, where
  // the first may be just another program's operand ("grep -r xargs $dir"): no stages are kept,
  // and only what the input gives the command makes it unknown, not its operands.
  bool peeled(std::vector<Word> words, std::vector<char>& handed, bool later = false) {
    const std::size_t n = words.size();
    std::size_t i = 0;
    // After env or sudo, NAME=value words set variables even when quoted.
    bool assigning = false;
    // Under xargs without a replacement the command gets more words from the input.
    bool fed = false;
    for (std::size_t stage = 0; i < n; ++stage) {
      if (stage == kMaxStages) {
        a_.out.unknown = true;
        return true;
      }
      if (!later) add_stage(words, i);
      const Word& w = words[i];
      if (is_assignment(w.raw) || (assigning && is_assignment(w.value))) {
        ++i;
        continue;
      }
      assigning = false;
      if (w.raw == "coproc") {
        // "coproc NAME { ...; }": NAME names the coprocess, the compound command runs.
        const bool named = i + 2 < n && one_of(kCompoundOpeners, words[i + 2].raw);
        i += named ? 2 : 1;
        continue;
      }
      if (one_of(kLeadingWords, w.raw)) {
        ++i;
        continue;
      }
      if (w.raw == "function") {
        i += 2;
        continue;
      }
      if (one_of(kWordsRunNothing, w.raw)) return false;
      if (w.splits || w.dynamic) {
        a_.out.unknown = a_.out.unknown || !later;
        return true;
      }
      const std::string_view name = base_name(w.value);
      auto wrapper = std::find_if(kWrappers.begin(), kWrappers.end(),
                                  [name](const Wrapper& x) { return x.name == name; });
      if (wrapper != kWrappers.end()) {
        std::string replace;  // xargs -I: the text each input line replaces
        const bool was_unknown = a_.out.unknown;
        std::optional<std::size_t> next = peel(*wrapper, words, i, replace);
        if (!next) {
          if (later) a_.out.unknown = was_unknown;
          return true;
        }
        if (wrapper->name == "xargs") {
          for (std::size_t k = *next; k < n && !replace.empty(); ++k) {
            if (words[k].value.find(replace) != npos) words[k].dynamic = true;
          }
          fed = fed || replace.empty();
        } else if (*next >= n && fed) {
          a_.out.unknown = true;  // a wrapper whose command comes from the input
        }
        i = *next;
        assigning = wrapper->assignments;
        continue;
      }
      if (name == "eval") {
        hand_on(words, i + 1, handed);
      } else if (name == "trap") {
        trap_action(words, i + 1, handed);
      } else if (name == "hash" || name == "alias") {
        // "hash -p PATH NAME" and "alias NAME=TEXT" make NAME run something else later.
        for (std::size_t k = i + 1; k < n; ++k) {
          const std::string_view v = words[k].value;
          const bool sets = name == "alias" ? v.find('=') != npos
                                            : v.starts_with("-") && v.find('p') != npos;
          if (sets) a_.out.unknown = true;
        }
      } else if (name == "source" || name == ".") {
        std::size_t j = i + 1;
        if (j < n && words[j].value == "--") ++j;
        if (j < n && names_input(words[j])) a_.out.unknown = true;
      } else if (one_of(kShells, name)) {
        shell_text(words, i + 1, later, handed);
      } else if (name == "find") {
        find_commands(words, i + 1);
      } else if (fed && !later &&
                 std::all_of(words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                    words.end(),
                                    [](const Word& x) { return x.value.starts_with("-"); })) {
        // Nothing but options: it may be a wrapper whose command the input gives.
        a_.out.unknown = true;
      }
      return true;
    }
    return true;
  }

  // What any word of a simple command may start: the command read from that word on (joined
  // once, with where each word's base name begins, and inside an option word where its attached
  // text may begin); the commands a word shows read as a line of its own; and a shell named at
  // a later word, with its -c text or its input.
  void later_words(const std::vector<Word>& words, const std::vector<char>& handed) {
    const std::size_t n = words.size();
    if (n > kMaxWords) {
      a_.out.unknown = true;
      return;
    }
    CommandWords joined;
    for (const Word& w : words) {
      if (!joined.text.empty()) joined.text += ' ';
      const std::size_t at = joined.text.size();
      const std::string_view v = w.value;
      joined.starts.push_back(at + v.size() - base_name(v).size());
      if (v.size() > 2 && v[0] == '-' && v[1] != '-') {
        for (std::size_t p = 2; p < std::min<std::size_t>(v.size(), 6); ++p)
          joined.starts.push_back(at + p);
      }
      joined.text += v;
    }
    a_.out.words.push_back(std::move(joined));
    // A shell or xargs named at a later word, and what it would run from a text or an input.
    std::vector<char> shells(n, 0);
    for (std::size_t k = 1; k < n; ++k) {
      const Word& w = words[k];
      if (handed[k] || w.dynamic || w.splits) continue;
      const std::string_view name = base_name(w.value);
      if (one_of(kShells, name)) {
        shells[k] = 1;
        shell_text(words, k + 1, true, shells);
      } else if (name == "xargs") {
        std::vector<char> rest(n - k, 0);
        peeled(std::vector<Word>(words.begin() + static_cast<std::ptrdiff_t>(k), words.end()),
               rest, true);
        for (std::size_t j = 0; j < rest.size(); ++j) shells[k + j] |= rest[j];
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (!handed[k] && !shells[k]) argument_line(words[k]);
    }
  }

  // A word read as a line of its own, as a program given it may run it ("su -c 'rm x'"): the
  // value of NAME=value or --option=value, the text attached to a short option, else the whole
  // word. Only the commands it shows count: the program may as well never run it.
  void argument_line(const Word& w) {
    std::string_view text = w.shown;
    const std::size_t eq = text.find('=');
    const bool option = text.size() > 2 && text[0] == '-';
    if (eq != npos && (option || is_assignment(text))) {
      text = text.substr(eq + 1);
    } else if (option && text[1] != '-') {
      text = text.substr(2);
    } else if (!holds_line_syntax(text)) {
      return;
    }
    if (text.empty() || depth_ + execs_ + 1 > kMaxDepth) return;
    Analysis shown;
    analyze_line(text, depth_ + execs_ + 1, shown);
    for (std::string& c : shown.out.commands) a_.out.words.push_back({std::move(c), {0}});
    for (CommandWords& c : shown.out.words) a_.out.words.push_back(std::move(c));
  }

  // The words from `from` on joined as eval joins them.
  void hand_on(const std::vector<Word>& words, std::size_t from, std::vector<char>& handed) {
    std::string text;
    for (std::size_t j = from; j < words.size(); ++j) {
      handed[j] = 1;
      if (words[j].dynamic) {
        a_.out.unknown = true;
        return;
      }
      if (j > from) text += ' ';
      text += words[j].value;
    }
    follow(text);
  }

  // trap's action runs when its signal comes: a line of its own, as eval's text is.
  void trap_action(const std::vector<Word>& words, std::size_t j, std::vector<char>& handed) {
    const std::size_t n = words.size();
    while (j < n && words[j].value.size() > 1 && words[j].value[0] == '-') {
      if (words[j++].value == "--") break;
    }
    if (j >= n) return;
    handed[j] = 1;
    if (words[j].dynamic) {
      a_.out.unknown = true;
      return;
    }
    follow(words[j].value);
  }

  // The text of a shell's -c, after the shell's options starting at `j`. `later`: the shell is
  // named at a later word, where it may be just another program's operand ("grep bash f").
  void shell_text(const std::vector<Word>& words, std::size_t j, bool later,
                  std::vector<char>& handed) {
    const std::size_t n = words.size();
    bool command = false;
    bool input = false;
    while (j < n) {
      const Word& w = words[j];
      if (w.splits) {
        if (later) break;
        a_.out.unknown = true;
        return;
      }
      const std::string_view v = w.value;
      if (v == "--" || v == "-") {
        ++j;
        break;
      }
      if (v.size() < 2 || (v[0] != '-' && v[0] != '+')) break;
      if (v[1] == '-') {
        const bool rc = v == "--rcfile" || v == "--init-file";
        if (rc && j + 1 < n && names_input(words[j + 1])) a_.out.unknown = true;
        j += rc ? 2 : 1;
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
    // which the line does not show ("echo rm x | bash"); so is a script from the input.
    if (!command) {
      if (input || j >= n) {
        if (later) {
          a_.shell_reads_input = true;
        } else {
          a_.out.unknown = true;
        }
      } else if (names_input(words[j])) {
        a_.out.unknown = true;
      }
      return;
    }
    // A -c without its text takes it from elsewhere (xargs's input); "{}" is filled in by find
    // or xargs.
    if (j >= n) {
      a_.out.unknown = true;
      return;
    }
    handed[j] = 1;
    if (words[j].dynamic || words[j].value.find("{}") != npos) {
      a_.out.unknown = true;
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
        a_.out.unknown = true;
        return;
      }
      ++execs_;
      simple(command);
      --execs_;
    }
  }

  // The index of the command after the wrapper at `i` and its options; nothing when the rest
  // is unknown or was handed on as a line of its own (env -S). `replace` gets xargs's -I text.
  std::optional<std::size_t> peel(const Wrapper& wrapper, const std::vector<Word>& words,
                                  std::size_t i, std::string& replace) {
    const std::size_t n = words.size();
    const bool env = wrapper.name == "env";
    const bool xargs = wrapper.name == "xargs";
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
        if (xargs && key == "replace") replace = eq == npos ? "{}" : opt.substr(eq + 1);
        if (wrapper.long_with_arg.find("," + std::string(key) + ",") == npos) continue;
        Word arg = argument(eq == npos ? "" : opt.substr(eq + 1));
        if (env && key == "split-string") split = std::move(arg);
        continue;
      }
      for (std::size_t k = 1; k < v.size(); ++k) {
        if (xargs && v[k] == 'i') {
          replace = k + 1 < v.size() ? v.substr(k + 1) : "{}";
          break;
        }
        if (wrapper.short_with_arg.find(v[k]) == npos) continue;
        Word arg = argument(v.substr(k + 1));
        if (env && v[k] == 'S') split = std::move(arg);
        if (xargs && v[k] == 'I') replace = arg.value;
        break;
      }
    }
    for (int k = 0; k < wrapper.operands && j < n && !unknown; ++k, ++j) {
      unknown = words[j].splits;
    }
    if (unknown || (split && split->dynamic)) {
      a_.out.unknown = true;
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
  Analysis& a_;
  std::vector<Word> words_;
  std::vector<HereDocument> pending_;
  int nesting_ = 0;  // parameter and arithmetic expansions open
  int execs_ = 0;    // find commands being read inside one another
  int cases_ = 0;
  bool pattern_next_ = false;
};

void analyze_line(std::string_view text, int depth, Analysis& a) {
  Reader(text, 0, depth, a).run(false);
}

}  // namespace

LineCommands line_commands(std::string_view line) {
  Analysis a;
  analyze_line(line, 0, a);
  // A shell that a later word may start reads an input this line feeds it.
  if (a.shell_reads_input && a.input_fed) a.out.unknown = true;
  return std::move(a.out);
}

}  // namespace ovrin::code
