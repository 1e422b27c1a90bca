#include <algorithm>
#include <cctype>
#include <set>

#include "instance/model.h"
#include "statements/ast.h"
#include "statements/lexer.h"
#include "statements/messages.h"
#include "vocabulary/utf8.h"

namespace quorvel_testserver {

namespace {

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const std::set<std::string>& StatementKeywords() {
  static const std::set<std::string> kWords = {
      "select", "exec",   "execute",  "use",    "set",    "backup",   "restore",   "insert",
      "update", "delete", "truncate", "begin",  "commit", "rollback", "save",      "if",
      "else",   "print",  "declare",  "create", "drop",   "alter",    "grant",     "revoke",
      "deny",   "dbcc",   "while",    "return", "go",     "waitfor",  "raiserror", "kill"};
  return kWords;
}

const std::set<std::string>& ReservedWords() {
  static const std::set<std::string> kWords = [] {
    std::set<std::string> words = StatementKeywords();
    for (const char* w :
         {"from", "where", "order", "group",    "having", "union",    "into", "and",     "or",
          "not",  "is",    "null",  "case",     "when",   "then",     "end",  "as",      "like",
          "by",   "asc",   "desc",  "on",       "top",    "distinct", "in",   "between", "exists",
          "with", "to",    "disk",  "database", "log",    "default"}) {
      words.insert(w);
    }
    return words;
  }();
  return kWords;
}

class Parser {
 public:
  Parser(const std::string& source, std::vector<Token> tokens)
      : source_(source), tokens_(std::move(tokens)) {}

  bool ParseAll(std::vector<Statement>* statements, ParseError* error) {
    try {
      bool first = true;
      while (true) {
        while (Peek().IsPunct(";")) Next();
        if (Peek().kind == TokenKind::kEnd) break;
        statements->push_back(ParseStatement(first));
        first = false;
      }
      return true;
    } catch (const ParseError& e) {
      *error = e;
      return false;
    }
  }

 private:
  const Token& Peek(size_t ahead = 0) const {
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  const Token& Next() {
    const Token& token = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return token;
  }

  [[noreturn]] void Fail(const Token& at) const {
    ParseError error;
    const Token* near = &at;
    if (at.kind == TokenKind::kEnd && pos_ > 0) near = &tokens_[pos_ - 1];
    error.line = near->line;
    error.text = "Line " + std::to_string(near->line) + ": Incorrect syntax near '" +
                 (near->kind == TokenKind::kEnd ? std::string() : near->text) + "'.";
    throw error;
  }

  bool IsStatementStart(const Token& token) const {
    return token.kind == TokenKind::kIdentifier && !token.delimited &&
           StatementKeywords().count(Lower(token.text)) > 0;
  }

  bool IsReserved(const Token& token) const {
    return token.kind == TokenKind::kIdentifier && !token.delimited &&
           ReservedWords().count(Lower(token.text)) > 0;
  }

  void ExpectWord(const char* word) {
    if (!Peek().IsWord(word)) Fail(Peek());
    Next();
  }

  void ExpectPunct(const char* punct) {
    if (!Peek().IsPunct(punct)) Fail(Peek());
    Next();
  }

  bool AcceptWord(const char* word) {
    if (!Peek().IsWord(word)) return false;
    Next();
    return true;
  }

  bool AcceptPunct(const char* punct) {
    if (!Peek().IsPunct(punct)) return false;
    Next();
    return true;
  }

  // After a statement: the batch ends, a ';' or the next statement follows.
  void ExpectStatementEnd() {
    const Token& next = Peek();
    if (next.kind == TokenKind::kEnd || next.IsPunct(";") || IsStatementStart(next)) return;
    Fail(next);
  }

  std::string Identifier() {
    const Token& token = Peek();
    if (token.kind != TokenKind::kIdentifier || IsReserved(token)) Fail(token);
    return Next().text;
  }

  // a, a.b, a..c, [a].[b].[c]
  std::vector<std::string> DottedName() {
    std::vector<std::string> parts{Identifier()};
    while (Peek().IsPunct(".")) {
      Next();
      while (Peek().IsPunct(".")) {
        Next();
        parts.push_back("");
      }
      parts.push_back(Identifier());
    }
    return parts;
  }

  std::string SourceText(size_t from_token, size_t to_token) const {
    if (to_token <= from_token) return {};
    const size_t begin = tokens_[from_token].begin;
    const size_t end = tokens_[to_token - 1].end;
    return source_.substr(begin, end - begin);
  }

  // Hostile text must not exhaust the stack: nesting is bounded as SQL Server bounds it.
  class DepthGuard {
   public:
    DepthGuard(Parser& parser, const Token& at) : parser_(parser) {
      if (++parser_.depth_ > kMaxDepth) {
        ParseError error;
        error.number = 191;
        error.line = at.line;
        error.text =
            "Some part of your SQL statement is nested too deeply. Rewrite the query or break it "
            "up into smaller queries.";
        throw error;
      }
    }
    ~DepthGuard() { --parser_.depth_; }

   private:
    Parser& parser_;
  };
  static constexpr int kMaxDepth = 128;

  Statement ParseStatement(bool first_in_batch) {
    DepthGuard guard(*this, Peek());
    const Token& start = Peek();
    Statement statement;
    statement.line = start.line;
    if (start.kind != TokenKind::kIdentifier || start.delimited) {
      if (first_in_batch && start.kind == TokenKind::kIdentifier) {
        statement.body = ParseExec();
        statement.keyword = std::get<ExecStmt>(statement.body).procedure;
        ExpectStatementEnd();
        return statement;
      }
      Fail(start);
    }
    const std::string word = Lower(start.text);
    statement.keyword = word;
    if (word == "select") {
      Next();
      statement.body = ParseSelect();
    } else if (word == "exec" || word == "execute") {
      Next();
      statement.body = ParseExec();
      statement.keyword = std::get<ExecStmt>(statement.body).procedure;
    } else if (word == "use") {
      Next();
      UseStmt use;
      use.database = Identifier();
      statement.body = use;
    } else if (word == "set") {
      Next();
      statement.body = ParseSet();
    } else if (word == "backup" || word == "restore") {
      Next();
      statement.body = ParseBackup(word == "restore");
    } else if (word == "insert" || word == "update" || word == "delete" || word == "truncate") {
      Next();
      statement.body = ParseModify(word);
    } else if (word == "begin" || word == "commit" || word == "rollback" || word == "save") {
      Next();
      statement.body = ParseTran(word);
    } else if (word == "if") {
      Next();
      IfStmt if_stmt;
      if_stmt.condition = ParseExpr();
      if_stmt.then_branch.push_back(ParseStatement(false));
      if (AcceptWord("else")) if_stmt.else_branch.push_back(ParseStatement(false));
      statement.body = std::move(if_stmt);
      return statement;
    } else if (word == "print") {
      Next();
      statement.body = PrintStmt{ParseExpr()};
    } else if (first_in_batch && !IsReserved(start)) {
      statement.body = ParseExec();
      statement.keyword = std::get<ExecStmt>(statement.body).procedure;
    } else {
      Fail(start);
    }
    ExpectStatementEnd();
    return statement;
  }

  ArgValue ParseArgValue() {
    ArgValue value;
    const Token& token = Peek();
    if (token.kind == TokenKind::kString) {
      value.value = token.text;
      value.unicode = token.unicode;
      Next();
    } else if (token.kind == TokenKind::kNumber || token.IsPunct("-") || token.IsPunct("+")) {
      bool negative = false;
      if (token.IsPunct("-") || token.IsPunct("+")) {
        negative = token.IsPunct("-");
        Next();
        if (Peek().kind != TokenKind::kNumber) Fail(Peek());
      }
      value.value = NumberValue(Next(), negative);
    } else if (token.IsWord("null")) {
      Next();
      value.value = std::monostate{};
    } else if (token.IsWord("default")) {
      Next();
      value.kind = ArgValue::Kind::kDefault;
    } else if (token.kind == TokenKind::kVariable) {
      value.kind = ArgValue::Kind::kVariable;
      value.variable = Next().text;
    } else if (token.kind == TokenKind::kIdentifier && (token.delimited || !IsReserved(token))) {
      // A bare word stands for its text, as sp_detach_db Harvix, true.
      value.kind = ArgValue::Kind::kWord;
      value.value = Next().text;
    } else {
      Fail(token);
    }
    return value;
  }

  Value NumberValue(const Token& token, bool negative) {
    const std::string& text = token.text;
    try {
      if (text.size() > 2 && (text[1] == 'x' || text[1] == 'X')) {
        return static_cast<int64_t>(std::stoull(text.substr(2), nullptr, 16));
      }
      if (text.find('.') != std::string::npos) return (negative ? "-" : "") + text;
      const int64_t number = std::stoll(text);
      return negative ? -number : number;
    } catch (...) {
      ParseError error;
      error.number = 8115;
      error.cls = 16;
      error.line = token.line;
      error.text = "Arithmetic overflow error converting expression to data type int.";
      throw error;
    }
  }

  ExecStmt ParseExec() {
    ExecStmt exec;
    // EXEC @status = procedure: the status variable is not kept.
    if (Peek().kind == TokenKind::kVariable && Peek(1).IsPunct("=")) {
      Next();
      Next();
    }
    exec.name_parts = DottedName();
    exec.procedure = exec.name_parts.back();
    if (Peek().kind == TokenKind::kEnd || Peek().IsPunct(";") || IsStatementStart(Peek())) {
      return exec;
    }
    while (true) {
      ProcArg arg;
      if (Peek().kind == TokenKind::kVariable && Peek(1).IsPunct("=")) {
        arg.name = Next().text;
        Next();
      }
      arg.value = ParseArgValue();
      if (AcceptWord("output") || AcceptWord("out")) arg.output = true;
      exec.args.push_back(std::move(arg));
      if (!AcceptPunct(",")) break;
    }
    return exec;
  }

  SetStmt ParseSet() {
    SetStmt set;
    if (Peek().kind == TokenKind::kVariable) {
      ParseError error;
      error.number = 137;
      error.line = Peek().line;
      error.text = "Must declare the variable '" + Peek().text + "'.";
      throw error;
    }
    std::vector<std::string> words;
    while (Peek().kind != TokenKind::kEnd && !Peek().IsPunct(";") && !IsStatementStart(Peek())) {
      const Token& token = Next();
      if (token.IsPunct(",")) continue;
      words.push_back(Lower(token.text));
    }
    if (words.empty()) Fail(Peek());
    if (words.size() > 1) {
      set.value = words.back();
      words.pop_back();
    }
    set.options = words;
    return set;
  }

  BackupStmt ParseBackup(bool restore) {
    BackupStmt backup;
    backup.restore = restore;
    ExpectWord("database");
    if (Peek().kind == TokenKind::kVariable) {
      backup.database_is_variable = true;
      backup.database_variable = ParseArgValue();
    } else {
      backup.database = Identifier();
    }
    if (restore) {
      ExpectWord("from");
    } else {
      ExpectWord("to");
    }
    while (true) {
      ExpectWord("disk");
      ExpectPunct("=");
      backup.disks.push_back(ParseArgValue());
      if (!AcceptPunct(",")) break;
    }
    if (AcceptWord("with")) {
      while (true) {
        WithOption option;
        const Token& name = Peek();
        if (name.kind != TokenKind::kIdentifier) Fail(name);
        option.name = Lower(Next().text);
        if (option.name == "move") {
          option.value = ParseArgValue();
          ExpectWord("to");
          option.move_to = ParseArgValue();
        } else if (AcceptPunct("=")) {
          option.value = ParseArgValue();
        }
        backup.options.push_back(std::move(option));
        if (!AcceptPunct(",")) break;
      }
    }
    return backup;
  }

  ModifyStmt ParseModify(const std::string& keyword) {
    ModifyStmt modify;
    modify.keyword = keyword;
    if (keyword == "truncate") ExpectWord("table");
    if (keyword == "insert") AcceptWord("into");
    if (keyword == "delete") AcceptWord("from");
    const size_t from = pos_;
    modify.table_parts = DottedName();
    modify.table_text = SourceText(from, pos_);
    if (keyword == "update") ExpectWord("set");
    // The rest of the statement is not looked at: the table decides the answer.
    while (Peek().kind != TokenKind::kEnd && !Peek().IsPunct(";") && !IsStatementStart(Peek())) {
      Next();
    }
    return modify;
  }

  TranStmt ParseTran(const std::string& keyword) {
    TranStmt tran;
    tran.keyword = keyword;
    if (keyword == "begin" || keyword == "save") {
      if (!AcceptWord("tran") && !AcceptWord("transaction")) Fail(Peek());
    } else if (!AcceptWord("tran") && !AcceptWord("transaction")) {
      AcceptWord("work");
    }
    if (Peek().kind == TokenKind::kIdentifier && !IsReserved(Peek())) Next();
    return tran;
  }

  SelectStmt ParseSelect() {
    SelectStmt select;
    AcceptWord("all");
    if (AcceptWord("top")) {
      if (Peek().kind != TokenKind::kNumber) Fail(Peek());
      const Value top = NumberValue(Next(), false);
      if (!std::holds_alternative<int64_t>(top)) Fail(Peek());
      select.top = std::get<int64_t>(top);
    }
    while (true) {
      SelectItem item;
      const Token& first = Peek();
      if ((first.kind == TokenKind::kIdentifier && !IsReserved(first)) ||
          first.kind == TokenKind::kString) {
        if (Peek(1).IsPunct("=")) {
          item.alias = Next().text;
          item.has_alias = true;
          Next();
        }
      }
      if (!item.has_alias && Peek().IsPunct("*")) {
        Next();
        item.expr.kind = Expr::Kind::kStar;
      } else {
        item.expr = ParseExpr();
      }
      if (!item.has_alias) {
        if (AcceptWord("as")) {
          const Token& alias = Peek();
          if (alias.kind != TokenKind::kIdentifier && alias.kind != TokenKind::kString) {
            Fail(alias);
          }
          item.alias = Next().text;
          item.has_alias = true;
        } else if ((Peek().kind == TokenKind::kIdentifier && !IsReserved(Peek())) ||
                   Peek().kind == TokenKind::kString) {
          item.alias = Next().text;
          item.has_alias = true;
        }
      }
      select.items.push_back(std::move(item));
      if (!AcceptPunct(",")) break;
    }
    if (AcceptWord("from")) {
      const size_t from = pos_;
      select.from = DottedName();
      select.from_text = SourceText(from, pos_);
      AcceptWord("as");
      if (Peek().kind == TokenKind::kIdentifier && !IsReserved(Peek())) Next();
    }
    if (AcceptWord("where")) select.where = ParseExpr();
    if (AcceptWord("order")) {
      ExpectWord("by");
      while (true) {
        OrderItem order;
        order.expr = ParseExpr();
        if (AcceptWord("desc")) {
          order.descending = true;
        } else {
          AcceptWord("asc");
        }
        select.order_by.push_back(std::move(order));
        if (!AcceptPunct(",")) break;
      }
    }
    return select;
  }

  // Expressions, lowest precedence first.
  Expr ParseExpr() {
    DepthGuard guard(*this, Peek());
    return ParseOr();
  }

  Expr Binary(std::string op, Expr left, Expr right) {
    Expr e;
    e.kind = Expr::Kind::kBinary;
    e.op = std::move(op);
    e.args.push_back(std::move(left));
    e.args.push_back(std::move(right));
    return e;
  }

  Expr ParseOr() {
    Expr left = ParseAnd();
    while (AcceptWord("or")) left = Binary("or", std::move(left), ParseAnd());
    return left;
  }

  Expr ParseAnd() {
    Expr left = ParseNot();
    while (AcceptWord("and")) left = Binary("and", std::move(left), ParseNot());
    return left;
  }

  Expr ParseNot() {
    DepthGuard guard(*this, Peek());
    if (AcceptWord("not")) {
      Expr e;
      e.kind = Expr::Kind::kUnary;
      e.op = "not";
      e.args.push_back(ParseNot());
      return e;
    }
    return ParsePredicate();
  }

  Expr ParsePredicate() {
    Expr left = ParseAdditive();
    static const char* kComparisons[] = {"=", "<>", "!=", "<", ">", "<=", ">=", "!<", "!>"};
    for (const char* op : kComparisons) {
      if (AcceptPunct(op)) return Binary(op, std::move(left), ParseAdditive());
    }
    if (AcceptWord("is")) {
      Expr e;
      e.kind = Expr::Kind::kIsNull;
      e.negated = AcceptWord("not");
      ExpectWord("null");
      e.args.push_back(std::move(left));
      return e;
    }
    const bool negated = Peek().IsWord("not") && Peek(1).IsWord("like");
    if (negated) Next();
    if (AcceptWord("like")) {
      Expr e = Binary("like", std::move(left), ParseAdditive());
      if (!negated) return e;
      Expr n;
      n.kind = Expr::Kind::kUnary;
      n.op = "not";
      n.args.push_back(std::move(e));
      return n;
    }
    return left;
  }

  Expr ParseAdditive() {
    Expr left = ParseMultiplicative();
    while (true) {
      std::string op;
      for (const char* candidate : {"+", "-", "&", "|", "^"}) {
        if (Peek().IsPunct(candidate)) op = candidate;
      }
      if (op.empty()) return left;
      Next();
      left = Binary(op, std::move(left), ParseMultiplicative());
    }
  }

  Expr ParseMultiplicative() {
    Expr left = ParseUnary();
    while (true) {
      std::string op;
      for (const char* candidate : {"*", "/", "%"}) {
        if (Peek().IsPunct(candidate)) op = candidate;
      }
      if (op.empty()) return left;
      Next();
      left = Binary(op, std::move(left), ParseUnary());
    }
  }

  Expr ParseUnary() {
    DepthGuard guard(*this, Peek());
    if (Peek().IsPunct("-") || Peek().IsPunct("~") || Peek().IsPunct("+")) {
      Expr e;
      e.kind = Expr::Kind::kUnary;
      e.op = Next().text;
      e.args.push_back(ParseUnary());
      return e;
    }
    return ParsePrimary();
  }

  TypeName ParseTypeName() {
    TypeName type;
    const Token& token = Peek();
    if (token.kind != TokenKind::kIdentifier) Fail(token);
    type.name = Lower(Next().text);
    if (AcceptPunct("(")) {
      if (Peek().IsWord("max")) {
        Next();
        type.length = 8000;
      } else {
        if (Peek().kind != TokenKind::kNumber) Fail(Peek());
        const Value length = NumberValue(Next(), false);
        if (!std::holds_alternative<int64_t>(length)) Fail(Peek());
        type.length = static_cast<int>(std::get<int64_t>(length));
      }
      if (AcceptPunct(",") && Peek().kind == TokenKind::kNumber) Next();  // a scale
      ExpectPunct(")");
    }
    return type;
  }

  Expr ParsePrimary() {
    const Token& token = Peek();
    Expr e;
    if (token.kind == TokenKind::kString) {
      e.value = token.text;
      e.unicode = token.unicode;
      Next();
      return e;
    }
    if (token.kind == TokenKind::kNumber) {
      e.value = NumberValue(Next(), false);
      return e;
    }
    if (token.IsWord("null")) {
      Next();
      return e;
    }
    if (token.kind == TokenKind::kGlobal) {
      e.kind = Expr::Kind::kGlobal;
      e.name = Lower(Next().text);
      return e;
    }
    if (token.kind == TokenKind::kVariable) {
      e.kind = Expr::Kind::kVariable;
      e.name = Next().text;
      return e;
    }
    if (AcceptPunct("(")) {
      e = ParseExpr();
      ExpectPunct(")");
      return e;
    }
    if (token.IsWord("case")) {
      Next();
      e.kind = Expr::Kind::kCase;
      std::optional<Expr> subject;
      if (!Peek().IsWord("when")) subject = ParseExpr();
      while (AcceptWord("when")) {
        Expr when = ParseExpr();
        if (subject) when = Binary("=", *subject, std::move(when));
        ExpectWord("then");
        e.args.push_back(std::move(when));
        e.args.push_back(ParseExpr());
      }
      if (e.args.empty()) Fail(Peek());
      if (AcceptWord("else")) {
        e.has_else = true;
        e.args.push_back(ParseExpr());
      }
      ExpectWord("end");
      return e;
    }
    if (token.IsWord("convert") && Peek(1).IsPunct("(")) {
      Next();
      Next();
      e.kind = Expr::Kind::kConvert;
      e.type = ParseTypeName();
      ExpectPunct(",");
      e.args.push_back(ParseExpr());
      if (AcceptPunct(",")) ParseExpr();  // the style: dates come in one form
      ExpectPunct(")");
      return e;
    }
    if (token.IsWord("cast") && Peek(1).IsPunct("(")) {
      Next();
      Next();
      e.kind = Expr::Kind::kConvert;
      e.args.push_back(ParseExpr());
      ExpectWord("as");
      e.type = ParseTypeName();
      ExpectPunct(")");
      return e;
    }
    if (token.kind == TokenKind::kIdentifier && !IsReserved(token)) {
      if (Peek(1).IsPunct("(")) {
        e.kind = Expr::Kind::kFunction;
        e.name = Lower(Next().text);
        Next();
        if (!AcceptPunct(")")) {
          while (true) {
            e.args.push_back(ParseExpr());
            if (!AcceptPunct(",")) break;
          }
          ExpectPunct(")");
        }
        return e;
      }
      e.kind = Expr::Kind::kColumn;
      e.name = DottedName().back();
      return e;
    }
    Fail(token);
  }

  const std::string& source_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

namespace {

// SQL Server refuses a name longer than 128 characters before it looks at anything else.
const Token* TooLongName(const std::vector<Token>& tokens) {
  constexpr size_t kMaxCharacters = 128;
  for (const Token& token : tokens) {
    if (token.kind != TokenKind::kIdentifier && token.kind != TokenKind::kVariable &&
        token.kind != TokenKind::kGlobal) {
      continue;
    }
    if (CharacterCount(token.text) > kMaxCharacters) return &token;
  }
  return nullptr;
}

}  // namespace

bool IsStatementKeyword(const std::string& folded_word) {
  return StatementKeywords().count(folded_word) > 0;
}

std::vector<std::string> DeclaredParameterNames(const std::string& declaration) {
  std::vector<std::string> names;
  int depth = 0;
  bool expect_name = true;
  for (size_t i = 0; i < declaration.size(); ++i) {
    const char c = declaration[i];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) expect_name = true;
    if (c == '@' && expect_name) {
      size_t j = i + 1;
      while (j < declaration.size() &&
             (std::isalnum(static_cast<unsigned char>(declaration[j])) || declaration[j] == '_' ||
              declaration[j] == '#' || declaration[j] == '$' || declaration[j] == '@' ||
              static_cast<unsigned char>(declaration[j]) >= 0x80)) {
        ++j;
      }
      names.push_back(FoldCase(declaration.substr(i, j - i)));
      expect_name = false;
      i = j - 1;
    }
  }
  return names;
}

bool ParseBatch(const std::string& source, std::vector<Statement>* statements, ParseError* error) {
  std::vector<Token> tokens;
  LexError lex_error;
  if (!Tokenise(source, &tokens, &lex_error)) {
    error->number = lex_error.number;
    error->text = lex_error.text;
    error->line = lex_error.line;
    return false;
  }
  if (const Token* name = TooLongName(tokens)) {
    const MessageInfo message =
        msg::IdentifierTooLong((name->kind == TokenKind::kGlobal ? "@@" : "") + name->text);
    error->number = message.number;
    error->cls = message.cls;
    error->text = message.text;
    error->line = name->line;
    return false;
  }
  Parser parser(source, std::move(tokens));
  return parser.ParseAll(statements, error);
}

}  // namespace quorvel_testserver
