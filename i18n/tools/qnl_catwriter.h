// Message sources and the binary catalog format: parse a source, write a catalog, and dump a
// catalog back to source text.
//
// Source: "$set N" starts set N (0 or more); "$" followed by a blank or the line's end is a
// comment; "N text" is message N (1 or more) of the current set, its text after one blank up
// to the line's end, with \n \t \\ \" \ooo escapes and a final "\" continuing on the next line.
// Texts are UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qnlcat {

using Set = std::map<uint32_t, std::string>;
using Catalog = std::map<uint32_t, Set>;

// False with a message naming the line on bad input.
bool ParseSource(const std::string& text, Catalog* out, std::string* error);
std::string WriteBinary(const Catalog& cat);
std::string DumpSource(const Catalog& cat);
// Through the library's checked loader, texts kept in UTF-8.
bool ReadBinary(const std::string& path, Catalog* out, std::string* error);

}  // namespace qnlcat
