// Writes the message source of zqqltcfgmsg.cat from the configuration tool's message table, in
// the catalog compiler's source form (set 1).
//   zqqltcfgmsg_source output-file
#include <cstdio>
#include <cstring>
#include <string>

#include "config/ConfigMessages.h"
#include "i18n/tools/qnl_catwriter.h"

int main(int argc, char** argv) {
    // The count is tested first, so argv[1] is read only when it exists. Asking for help prints to
    // stdout and succeeds; a wrong count prints to stderr and fails.
    if (argc != 2 || !std::strcmp(argv[1], "--help")) {
        std::fprintf(argc == 2 ? stdout : stderr, "usage: zqqltcfgmsg_source output-file\n");
        return argc == 2 ? 0 : 1;
    }
    qnlcat::Catalog catalog;
    size_t count = 0;
    const ConfigMessage* table = ConfigMessageTable(&count);
    for (size_t i = 0; i < count; ++i) {
        catalog[kConfigMessageSet][static_cast<uint32_t>(table[i].number)] = table[i].text;
    }
    std::string text = std::string("$ Messages of the configuration tool (") + kConfigCatalogName +
                       ")\n" + qnlcat::DumpSource(catalog);
    // Written beside the target and renamed at the end, so a failed run leaves an existing output
    // file as it was.
    std::string temp = std::string(argv[1]) + ".tmp";
    FILE* out = std::fopen(temp.c_str(), "w");
    if (!out) {
        std::perror(temp.c_str());
        return 1;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose stands first so that the file is closed even after a short write; it can also report
    // errors of data still buffered.
    ok = (std::fclose(out) == 0) && ok;
    if (!ok || std::rename(temp.c_str(), argv[1]) != 0) {
        std::perror(argv[1]);
        std::remove(temp.c_str());
        return 1;
    }
    return 0;
}
