// The settings-file utility: adds, modifies, deletes or lists one key in a flat file of
// "key value" lines or in a stanza file of "[header]" sections with "key = value" lines,
// leaving the rest of the file as it was.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

enum UtilFormat { FormatNone = 0, FormatFlat = 1, FormatStanza = 2, FormatStanzaFlatLines = 3 };
enum UtilOperation { OpNone = 0, OpAdd = 1, OpModify = 2, OpDelete = 3, OpList = 4 };

struct StanzaHead {
  std::string type;
  std::string qualifier;
};

struct UtilOptions {
  int format = FormatNone;
  int operation = OpNone;
  int headerStyle = 2;  // 2: "[type: qualifier]", 1: "[type]"
  int stanzaKind = 1;   // 2: a user-named stanza (-U:)
  std::string inputPath;
  bool haveInput = false;
  std::string outputPath;
  std::string linePattern;
  StanzaHead selected{"File-Level", ""};
  std::string key;
  std::string value;
  bool valueFromStdin = false;
};

// "a:b=c"; "b=c", "b" when a, or a and c, are empty; "" when all are.
std::string join_qualifier(const std::string& a, const std::string& b, const std::string& c);

// Parses the command line (argv[0] is the program). False on a usage error.
bool ParseUtilOptions(const std::vector<std::string>& args, UtilOptions& options);

// Applies the operation to the lines of a file and returns the text to write (the new file, or
// the listing).
std::string EditLines(const UtilOptions& options, const std::vector<std::string>& lines);

// The whole program: usage and fatal errors go to `err` with status 1; a listing goes to `out`;
// an edited file replaces the output path through a temporary file and a rename that keeps the
// file's mode. `in` supplies the value for -I.
int RunSettingsUtil(const std::vector<std::string>& args, FILE* in, FILE* out, FILE* err);
