// The command rows are the one source of what the control socket answers
// and what wddctl takes: wddctl(8) lists every row's command line, in the
// rows' order, and says of the root-only ones that they are; the bash
// completion offers what the rows take; the fixed arguments the daemon and
// wddctl check read as the rows write them.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "riz/wdd/core/control_protocol.h"
#include "tests/daemon/source_file.h"

namespace riz::wdd {
namespace {

// A synopsis as scdoc writes it: the words to type in bold, the
// placeholders (upper case) underlined, the rest plain; bold words with
// only a space between them make one bold run.
std::string manualSynopsis(const std::string &synopsis) {
    auto kindOf = [](char c) {
        if (std::isupper(static_cast<unsigned char>(c)) || c == '_') return '_';
        if (std::islower(static_cast<unsigned char>(c)) ||
            std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '/')
            return '*';
        return ' ';
    };
    std::string out;
    for (size_t i = 0; i < synopsis.size();) {
        const char kind = kindOf(synopsis[i]);
        size_t end = i + 1;
        while (kind != ' ' && end < synopsis.size() && kindOf(synopsis[end]) == kind)
            ++end;
        const std::string run = synopsis.substr(i, end - i);
        out += kind == ' ' ? run : kind + run + kind;
        i = end;
    }
    for (size_t at = out.find("* *"); at != std::string::npos; at = out.find("* *", at))
        out.replace(at, 3, " ");
    return out;
}

// The entries of the COMMANDS section: each head line with its text.
std::vector<std::pair<std::string, std::string>> manualCommands() {
    const std::string page = sourceFile("man/wddctl.8.scd");
    const size_t start = page.find("\n# COMMANDS\n");
    const size_t end = page.find("\n# ", start + 1);
    std::istringstream in(page.substr(start, end - start));
    std::vector<std::pair<std::string, std::string>> entries;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("*", 0) == 0) {
            entries.emplace_back(line, "");
        } else if (!entries.empty() && line.rfind("\t", 0) == 0) {
            entries.back().second += line.substr(1) + " ";
        }
    }
    return entries;
}

TEST(CommandTable, TheToolsManualListsEveryCommandAsTheTableHasIt) {
    std::string expected, found;
    for (const CommandRow &row : kCommandRows)
        expected += manualSynopsis(row.synopsis) + "\n";
    for (const auto &entry : manualCommands())
        found += entry.first + "\n";
    EXPECT_EQ(found, expected) << "man/wddctl.8.scd's COMMANDS should head its entries so";
    for (const auto &entry : manualCommands()) {
        for (const CommandRow &row : kCommandRows) {
            if (entry.first != manualSynopsis(row.synopsis)) continue;
            SCOPED_TRACE(row.synopsis);
            EXPECT_NE(entry.second, "");
            EXPECT_EQ(entry.second.find("Root only") != std::string::npos,
                      row.access == Access::RootOnly)
                << entry.second;
            EXPECT_EQ(std::string(row.help).find("root only") != std::string::npos,
                      row.access == Access::RootOnly);
        }
    }
}

std::string firstWord(const std::string &synopsis) {
    return synopsis.substr(0, synopsis.find(' '));
}

// The words of `text` between `start` and the next `end`, sorted.
std::set<std::string> wordsAfter(const std::string &text, const std::string &start, char end) {
    const size_t at = text.find(start);
    if (at == std::string::npos) return {"<no " + start + ">"};
    std::istringstream in(
        text.substr(at + start.size(), text.find(end, at + start.size()) - at - start.size()));
    std::set<std::string> words;
    for (std::string w; in >> w;)
        words.insert(w);
    return words;
}

// The bash completion offers each row's command, the fixed words after it
// and the options its synopsis names ("--last=N" as "--last=").
TEST(CommandTable, TheCompletionOffersWhatTheRowsTake) {
    const std::string script = sourceFile("packaging/bash-completion/wddctl");
    std::set<std::string> commands;
    for (const CommandRow &row : kCommandRows) {
        const std::string word = firstWord(row.synopsis);
        commands.insert(word);
        SCOPED_TRACE(row.synopsis);
        std::set<std::string> options;
        std::istringstream in(row.synopsis);
        for (std::string w; in >> w;) {
            const size_t dashes = w.find("--");
            if (dashes == std::string::npos) continue;
            const size_t stop = w.find_first_of("=]", dashes);
            options.insert(w.substr(dashes, stop - dashes) + (w[stop] == '=' ? "=" : ""));
        }
        if (!options.empty()) {
            EXPECT_EQ(wordsAfter(script, "\n        " + word + ") options+=\"", '"'), options);
        }
        std::vector<std::string> choices;
        if (fixedArguments(row, &choices) &&
            std::string(row.synopsis).find(' ') != std::string::npos &&
            std::string(row.synopsis).find(" [") == std::string::npos) {
            const std::string head =
                "\n        " + word + ") [[ $prev == " + word + " ]] && words=\"";
            EXPECT_EQ(wordsAfter(script, head, '"'),
                      std::set<std::string>(choices.begin(), choices.end()));
        }
    }
    EXPECT_EQ(wordsAfter(script, "local commands=\"", '"'), commands);
}

TEST(CommandTable, NamesAreUniqueAndFixedArgumentsReadAsWritten) {
    std::set<std::string> names, synopses;
    for (const CommandRow &row : kCommandRows) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_TRUE(synopses.insert(row.synopsis).second) << row.synopsis;
        EXPECT_EQ(commandNamed(row.name), &row);
        EXPECT_EQ(&commandRow(row.id), &row);
    }
    EXPECT_EQ(commandNamed("stats"), nullptr);
    EXPECT_EQ(commandNamed(""), nullptr);
    const struct {
        Command id;
        bool fixed;
        std::vector<std::string> choices;
    } cases[] = {
        {Command::Status, true, {"", "json"}},
        {Command::Metrics, true, {"", "openmetrics"}},
        {Command::NodeDown, true, {"on", "off", "status"}},
        {Command::StateLoss, true, {"ack"}},
        {Command::ResetReason, true, {"clear"}},
        {Command::Resume, true, {""}},
        {Command::Client, false, {}},
        {Command::Pause, false, {}},
        {Command::Events, false, {}},
        {Command::TestAction, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(commandRow(c.id).name);
        std::vector<std::string> choices;
        EXPECT_EQ(fixedArguments(commandRow(c.id), &choices), c.fixed);
        if (c.fixed) {
            EXPECT_EQ(choices, c.choices);
        }
    }
}

}  // namespace
}  // namespace riz::wdd
