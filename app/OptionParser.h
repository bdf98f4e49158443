// A small table-driven command-line option parser.
//
// Grammar (no flags to change it):
//  - argv[1..] are read in order; arguments that do not begin with '-' are
//    skipped.
//  - "-name=value" splits at the first '='.
//  - A name matches a table text exactly (case-sensitive), or abbreviates the
//    one longer text with the same number of leading dashes that it begins
//    ("-OV" for "-OVERRIDE", "--he" for "--help"). A bare run of dashes
//    abbreviates nothing; a prefix of two or more texts is ambiguous.
//  - No clumping and no attached arguments: "-DU" and "-d1234" are unknown.
//  - A required argument comes after '=' or is the next argument. A next
//    argument that begins with '-' is not taken: the option fails and that
//    argument is read as an option of its own.
//  - "=value" on an option without argument is an error.
// Errors are reported per option through LastError(); the caller decides
// whether to skip them. The parser never prints anything.
#pragma once

#include <string>

enum SOArgKind {
    SO_NONE,     // takes no argument
    SO_REQUIRED, // takes exactly one argument
};

template <class SOCHAR>
struct SOptionTempl {
    int nId;              // the caller's id; -1 ends the table
    const SOCHAR* pszArg; // option text, dashes included
    SOArgKind nArgType;
};

constexpr int SO_END_ID = -1;

template <class SOCHAR>
class CSimpleOptTempl {
public:
    using SOption = SOptionTempl<SOCHAR>;

    enum class Error {
        None,
        UnknownOption,      // matches no row
        AmbiguousOption,    // abbreviates two or more rows
        MissingArgument,    // required argument absent
        UnexpectedArgument, // "=value" on an option that takes none
    };

    // argv and options must outlive the parser; options ends with SO_END_ID.
    CSimpleOptTempl(int argc, SOCHAR* const* argv, const SOption* options)
        : argc_(argc), argv_(argv), options_(options)
    {
    }

    // Moves to the next option. False when the arguments are exhausted.
    bool Next()
    {
        while (next_ < argc_) {
            const SOCHAR* argument = argv_[next_++];
            if (argument == nullptr || argument[0] != Dash) {
                continue;
            }
            load(argument);
            return true;
        }
        return false;
    }

    Error LastError() const { return error_; }
    // The matched row's id; -1 for an unknown or ambiguous name.
    int OptionId() const { return row_ != nullptr ? row_->nId : SO_END_ID; }
    // The matched row's text, or the name as given when nothing matched.
    const SOCHAR* OptionText() const { return row_ != nullptr ? row_->pszArg : name_.c_str(); }
    // The option's argument; null when it has none. Points into argv.
    const SOCHAR* OptionArg() const { return argument_; }
    // The argument that Next() reads next (after a MissingArgument: the one
    // that was not taken); null at the end.
    const SOCHAR* PendingArgument() const { return next_ < argc_ ? argv_[next_] : nullptr; }

private:
    static constexpr SOCHAR Dash = SOCHAR('-');
    static constexpr SOCHAR Equals = SOCHAR('=');

    void load(const SOCHAR* argument)
    {
        row_ = nullptr;
        argument_ = nullptr;
        error_ = Error::None;

        const SOCHAR* inlineArgument = nullptr;
        const SOCHAR* end = argument;
        while (*end != SOCHAR(0) && *end != Equals) {
            ++end;
        }
        name_.assign(argument, end);
        if (*end == Equals) {
            inlineArgument = end + 1;
        }

        row_ = match(name_, error_);
        if (row_ == nullptr) {
            return;
        }
        switch (row_->nArgType) {
        case SO_NONE:
            if (inlineArgument != nullptr) {
                error_ = Error::UnexpectedArgument;
            }
            return;
        case SO_REQUIRED:
            if (inlineArgument != nullptr) {
                argument_ = inlineArgument;
            } else if (next_ < argc_ && argv_[next_] != nullptr && argv_[next_][0] != Dash) {
                argument_ = argv_[next_++];
            } else {
                error_ = Error::MissingArgument;
            }
            return;
        }
    }

    static size_t leadingDashes(const SOCHAR* text)
    {
        size_t n = 0;
        while (text[n] == Dash) {
            ++n;
        }
        return n;
    }

    static bool beginsWith(const SOCHAR* text, const std::basic_string<SOCHAR>& prefix)
    {
        for (size_t i = 0; i < prefix.size(); ++i) {
            if (text[i] != prefix[i]) { // also stops at text's terminator
                return false;
            }
        }
        return true;
    }

    const SOption* match(const std::basic_string<SOCHAR>& name, Error& error) const
    {
        for (const SOption* row = options_; row->nId != SO_END_ID; ++row) {
            if (name == row->pszArg) {
                return row;
            }
        }
        const size_t dashes = leadingDashes(name.c_str());
        const SOption* candidate = nullptr;
        if (dashes < name.size()) {
            for (const SOption* row = options_; row->nId != SO_END_ID; ++row) {
                if (leadingDashes(row->pszArg) != dashes || !beginsWith(row->pszArg, name)) {
                    continue;
                }
                if (candidate != nullptr) {
                    error = Error::AmbiguousOption;
                    return nullptr;
                }
                candidate = row;
            }
        }
        if (candidate == nullptr) {
            error = Error::UnknownOption;
        }
        return candidate;
    }

    int argc_;
    SOCHAR* const* argv_;
    const SOption* options_;
    int next_ = 1;

    const SOption* row_ = nullptr;
    const SOCHAR* argument_ = nullptr;
    std::basic_string<SOCHAR> name_;
    Error error_ = Error::None;
};

using SOption = SOptionTempl<char>;
using CSimpleOpt = CSimpleOptTempl<char>;
