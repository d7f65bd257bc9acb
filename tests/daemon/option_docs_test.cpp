// The option table is the one source of what each key takes, its default
// and whether a reload changes it: every default is a value its own row
// accepts, and wdd.conf(5), wdd(8) and the shipped wdd.conf say what the
// rows say. (wdd --help and --check-config are rendered from the rows.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "riz/wdd/config/options.h"
#include "tests/daemon/source_file.h"

namespace riz::wdd {
namespace {

std::vector<const OptionRow *> settings() {
    size_t count = 0;
    const OptionRow *rows = optionRows(&count);
    std::vector<const OptionRow *> out;
    for (size_t i = 0; i < count; ++i)
        if (rows[i].defaultText != nullptr) out.push_back(&rows[i]);
    return out;
}

// scdoc takes * and _ for emphasis.
std::string scdocEscaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

// What wdd.conf(5) says of every key, between "# KEYS" and the next section.
std::string manualKeys() {
    std::string out;
    for (const OptionRow *row : settings()) {
        std::string help = row->help, kind = valueText(*row);
        help[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
        kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
        const std::string text = row->defaultText;
        out += "*" + std::string(row->key) + "*";
        if (row->placeholder) out += " = _" + scdocEscaped(row->placeholder) + "_";
        out += "\n\t" + scdocEscaped(kind) + "; default " +
               (text.empty() ? "empty" : "*" + scdocEscaped(text) + "*") +
               (row->defaultMeaning ? " (" + scdocEscaped(row->defaultMeaning) + ")" : "") + "; " +
               (row->reloadable ? "a reload changes it" : "needs a restart") + ". " +
               scdocEscaped(help) + ".\n\n";
    }
    out.pop_back();  // the blank line before the next section is the page's
    return out;
}

std::string section(const std::string &page, const std::string &title) {
    const size_t start = page.find("\n# " + title + "\n");
    if (start == std::string::npos) return "<no section " + title + ">";
    const size_t body = page.find('\n', start + 1) + 1;
    const size_t end = page.find("\n# ", body);
    std::string text = page.substr(body, end == std::string::npos ? std::string::npos : end - body);
    // The section's first paragraph introduces the list.
    const size_t list = text.find("\n\n*");
    return list == std::string::npos ? text : text.substr(list + 2);
}

TEST(OptionTable, EveryDefaultIsAValueItsRowAcceptsAndReadsBackAsItIs) {
    for (const OptionRow *row : settings()) {
        SCOPED_TRACE(row->key);
        Options o;
        EXPECT_EQ(row->set(*row, row->defaultText, &o), "");
        EXPECT_NE(row->help, nullptr);
        EXPECT_EQ(row->type == OptionType::Flag, row->placeholder == nullptr);
        if (row->type == OptionType::Number) {
            EXPECT_LT(row->low, row->high);
        }
    }
    EXPECT_EQ(settingsText(Options()), settingsText(defaultOptions()));
    const std::string text = settingsText(defaultOptions());
    EXPECT_NE(text.find("max-clients = 65536\n"), std::string::npos) << text;
    EXPECT_EQ(defaultOptions().maxClients, 65536u);
    EXPECT_EQ(defaultOptions().actionTimeoutS, 30) << "the daemon runs on the printed default";
}

TEST(OptionTable, TheConfigurationManualListsEveryKeyAsTheTableHasIt) {
    const std::string expected = manualKeys();
    EXPECT_EQ(section(sourceFile("man/wdd.conf.5.scd"), "KEYS"), expected)
        << "man/wdd.conf.5.scd's KEYS section should read:\n"
        << expected;
}

// Each key of the shipped file is commented out with its default (checked
// against --check-config elsewhere) after a comment that says "(reload)" or
// "(restart)"; keys in a row share the comment above them.
TEST(OptionTable, TheShippedFileMarksEachKeyReloadOrRestartAsTheTableHasIt) {
    std::istringstream in(sourceFile("packaging/wdd.conf"));
    std::map<std::string, std::string> marked;
    std::string line, block;
    bool afterKey = false;
    while (std::getline(in, line)) {
        const size_t eq = line.find(" =");
        if (line.rfind("# ", 0) == 0 && eq != std::string::npos && line.find(' ', 2) == eq) {
            const std::string key = line.substr(2, eq - 2);
            marked[key] = block.find("(reload)") != std::string::npos    ? "reload"
                          : block.find("(restart)") != std::string::npos ? "restart"
                                                                         : "unmarked";
            afterKey = true;
        } else if (line.rfind("#", 0) == 0) {
            if (afterKey) block.clear();
            block += line + "\n";
            afterKey = false;
        } else if (afterKey) {
            block.clear();
        }
    }
    std::map<std::string, std::string> expected;
    for (const OptionRow *row : settings())
        expected[row->key] = row->reloadable ? "reload" : "restart";
    EXPECT_EQ(marked, expected);
}

// wdd(8) describes each option in words: where it names a default,
// "(default X" starts with the row's.
TEST(OptionTable, TheDaemonManualNamesTheTablesDefaults) {
    const std::string page = sourceFile("man/wdd.8.scd");
    for (const OptionRow *row : settings()) {
        SCOPED_TRACE(row->key);
        size_t at = page.find("*--" + std::string(row->key) + "*");
        at = at == std::string::npos ? at : page.rfind('\n', at);
        ASSERT_NE(at, std::string::npos) << "every key is an option of wdd(8)";
        const size_t end = page.find("\n\n", at + 1);
        const std::string entry = page.substr(at, end - at);
        const size_t said = entry.find("(default ");
        if (said == std::string::npos || *row->defaultText == '\0') continue;
        std::string words = entry.substr(said + 9, std::string(row->defaultText).size() + 4);
        for (char &c : words)
            if (c == '\n' || c == '\t') c = ' ';
        words.erase(
            std::remove_if(words.begin(), words.end(), [](char c) { return c == '_' || c == '*'; }),
            words.end());
        EXPECT_EQ(words.substr(0, std::string(row->defaultText).size()), row->defaultText) << entry;
    }
}

}  // namespace
}  // namespace riz::wdd
