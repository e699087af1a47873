/*
 * Turns a CLI11 command line into the text of a bash completion script. One pass over the
 * subcommands gathers three strings: the command names, one case arm of options per command, and
 * the options that take a value. These are spliced into a fixed shell function, so a new command
 * or option needs no change here.
 */
#include "completion.h"

namespace ziduve::cli {

namespace {

// "--a --b": the long names of the app's own options.
std::string option_names(const CLI::App &app, bool with_value_only) {
    std::string names;
    // An option that has only a short name adds nothing, since only long names are read; CLI11
    // gives them without dashes, so these are put back here.
    for (const CLI::Option *o : app.get_options()) {
        if (o->get_group().empty() || (with_value_only && o->get_type_size() == 0)) continue;  // hidden, or a flag
        for (const std::string &name : o->get_lnames()) names += (names.empty() ? "--" : " --") + name;
    }
    return names;
}

}  // namespace

std::string bash_completion(const CLI::App &app) {
    std::string commands, cases, value_options = option_names(app, true);
    // The filter that accepts everything matters: without one, get_subcommands() gives only the
    // subcommands already parsed, not those declared.
    for (const CLI::App *c : app.get_subcommands([](const CLI::App *) { return true; })) {
        commands += (commands.empty() ? "" : " ") + c->get_name();
        cases += "    " + c->get_name() + ") options=\"" + option_names(*c, false) + "\" ;;\n";
        const std::string with_value = option_names(*c, true);
        if (!with_value.empty() && value_options.find(with_value) == std::string::npos)
            value_options += " " + with_value;
    }
    // The shell pads lists and words with spaces so that only whole words match. The value test
    // comes before the case, so file names are offered whichever command was typed.
    return "# bash completion for ziduve, made by `ziduve --completar-bash` from its command line\n"
           "_ziduve() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    local commands=\"" +
           commands +
           "\"\n"
           "    local command=\"\" options i\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        if [[ \" $commands \" == *\" ${COMP_WORDS[i]} \"* ]]; then command=${COMP_WORDS[i]}; break; fi\n"
           "    done\n"
           "    # A value: a file (or a folder), also after @ for a text read from a file.\n"
           "    if [[ \" " +
           value_options +
           " \" == *\" $prev \"* ]]; then\n"
           "        COMPREPLY=($(compgen -f -- \"${cur#@}\"))\n"
           "        [[ $cur == @* ]] && COMPREPLY=(\"${COMPREPLY[@]/#/@}\")\n"
           "        return\n"
           "    fi\n"
           "    case $command in\n" +
           cases + "    *) options=\"" + option_names(app, false) +
           "\" ;;\n"
           "    esac\n"
           "    if [[ -z $command && $cur != -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
           "    else\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "    fi\n"
           "}\n"
           "complete -F _ziduve ziduve\n";
}

}  // namespace ziduve::cli
