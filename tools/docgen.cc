// Build tool: writes the manual page and the bash completion of kiv from the
// tables the program itself parses with (the program options' help rows, the
// job option table, the debug categories), so that neither can drift from the
// binary. Run by the build, not installed.
//
//   kiv_docgen man TEMPLATE OUT   the page: TEMPLATE with @VERSION@,
//                                 @PROGRAM_OPTIONS@ and @JOB_OPTIONS@ filled in
//   kiv_docgen bash OUT           the completion script
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/debug.h"
#include "base/globals.h"
#include "front/cmdline.h"
#include "front/kiv.h"
#include "jobfile/options.h"
#include "options/parse.h"

namespace {

// Text safe in a roff line: backslashes doubled, a leading control character
// neutralised, minus signs as such.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // A line starting with "." or "'" is a roff request, so the zero-width \& goes in front: ".kiv"
  // becomes "\&.kiv" and prints as typed. It prints nothing, so it does no harm when the caller
  // places the text in mid-line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A help text whose later lines carry the indentation of "--help".
std::string unindent(const char* help) {
  std::string out;
  // Set after a newline and cleared by the next visible character, so only indentation is dropped
  // and blanks inside a line stay. "one\n\t\ttwo" becomes "one two".
  bool line_start = false;
  for (const char* p = help; *p; p++) {
    if (*p == '\n') {
      out += ' ';
      line_start = true;
    } else if (line_start && (*p == ' ' || *p == '\t')) {
      continue;
    } else {
      line_start = false;
      out += *p;
    }
  }
  return out;
}

// The options "--cmdhelp=all" lists.
bool documented(const kiv_option* o) {
  return o->type != KIV_OPT_DEPRECATED && o->type != KIV_OPT_SOFT_DEPRECATED && !o->prof_name;
}

// Narrower than documented(): an unsupported option still gets a manual entry saying so, but is
// not offered for completion.
bool completed(const kiv_option* o) {
  return documented(o) && o->type != KIV_OPT_UNSUPPORTED && o->type != KIV_OPT_INVALID;
}

// Unused slots of posval have a null or empty ival, so the whole array is scanned for one filled
// slot. Every loop over posval in this tool skips empty slots the same way.
bool has_values(const kiv_option* o) {
  for (const value_pair& vp : o->posval)
    if (vp.ival && *vp.ival) return true;
  return false;
}

std::string program_options_page(void) {
  std::ostringstream out;
  for (const cmd_option_help* h = kiv_cmd_help; h->name; h++) {
    // The two dashes are written already escaped because they do not pass through roff(); the name
    // does, so its own dashes are escaped there.
    out << ".TP\n.B \\-\\-" << roff(h->name);
    if (h->arg) out << "=\\fI" << roff(h->arg) << "\\fR";
    // unindent() has to run before roff(): it removes the newlines, and roff() guards only the
    // first character of its text against being read as a request.
    out << "\n" << roff(unindent(h->help));
    if (!strcmp(h->name, "debug")) {
      out << "\n";
      for (int i = 0; debug_levels[i].name; i++)
        out << (i ? ", " : "") << roff(debug_levels[i].name);
      // "all" is not taken from debug_levels, so it is added by hand here, as write_bash() does
      // for the completion words.
      out << ", all.";
    }
    if (h->values) out << "\nValues: " << roff(h->values) << ".";
    out << "\n";
  }
  return out.str();
}

void job_option_entry(std::ostringstream& out, const kiv_option* o) {
  out << ".TP\n.B " << roff(o->name) << "\n";
  if (o->help) out << roff(o->help) << ".\n";
  if (o->type == KIV_OPT_UNSUPPORTED) {
    // The entry ends here: type, default, range and values are left out for an option that cannot
    // be used.
    out << "Not supported on this platform.\n";
    return;
  }
  out << ".br\nType: " << roff(opt_type_help_text(o->type)) << ".";
  if (o->alias) out << " Alias: \\fB" << roff(o->alias) << "\\fR.";
  out << " Default: " << (o->def ? roff(o->def) : std::string("none")) << ".";
  if (o->type == KIV_OPT_FLOAT_LIST && (o->minfp || o->maxfp)) {
    out << " Range:";
    // DBL_MIN and DBL_MAX stand for "no bound" and are not printed. Bounds of 0 and 100 give
    // "Range: min=0 max=100."
    if (o->minfp != DBL_MIN) out << " min=" << o->minfp;
    if (o->maxfp != DBL_MAX) out << " max=" << o->maxfp;
    out << ".";
  } else if (!has_values(o) && (o->minval || o->maxval)) {
    // Reached only for options without a value list, since the list already says what is accepted.
    // A zero maxval means no upper bound: 1 and 0 give "min=1.", 0 and 100 give "min=0, max=100."
    out << " Range: min=" << o->minval;
    if (o->maxval) out << ", max=" << o->maxval;
    out << ".";
  }
  if (o->parent) out << " Applies with \\fB" << roff(o->parent) << "\\fR.";
  out << "\n";
  if (!has_values(o)) return;
  // The values are nested one indent deeper and set without blank lines between them. Both
  // settings last until undone, so the closing .PD and .RE below must be written on every path
  // that gets here.
  out << ".RS\n.PD 0\n";
  for (const value_pair& vp : o->posval) {
    if (!vp.ival || !*vp.ival) continue;
    out << ".TP\n.B " << roff(vp.ival) << "\n" << (vp.help ? roff(vp.help) : std::string()) << "\n";
  }
  out << ".PD\n.RE\n";
}

// Grouped by category as "--cmdhelp" groups them, in table order within one.
std::string job_options_page(void) {
  std::ostringstream out;
  // Starts with every group bit set; opt_group_from_mask() gets the mask by address and the loop
  // ends when it returns null.
  uint64_t mask = ~0ULL;
  while (const opt_group* cat = opt_group_from_mask(&mask)) {
    bool any = false;
    for (const kiv_option* o = kiv_options; o->name; o++) {
      if (!(o->category & cat->mask) || !documented(o)) continue;
      // The heading waits for the first documented option, so a group without one leaves no empty
      // section. An option whose category bits match several groups is written under each.
      if (!any) out << ".SS " << roff(cat->name) << "\n";
      any = true;
      job_option_entry(out, o);
    }
  }
  return out.str();
}

void replace(std::string* text, const std::string& key, const std::string& value) {
  // The search resumes behind the inserted value, so a value containing its own key is not
  // expanded again and the loop ends.
  for (size_t at = text->find(key); at != std::string::npos;
       at = text->find(key, at + value.size()))
    text->replace(at, key.size(), value);
}

int write_man(const char* tmpl, const char* path) {
  std::ifstream in(tmpl);
  if (!in) {
    fprintf(stderr, "kiv_docgen: cannot read %s\n", tmpl);
    return 1;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::string page = buf.str();
  replace(&page, "@VERSION@", kiv_version_string);
  // The key includes its newline because the generated text brings its own; otherwise a blank line
  // would follow. A placeholder must therefore be the last thing on its template line.
  replace(&page, "@PROGRAM_OPTIONS@\n", program_options_page());
  replace(&page, "@JOB_OPTIONS@\n", job_options_page());
  std::ofstream out(path);
  out << page;
  return out ? 0 : 1;
}

std::string words_of(const kiv_option* o) {
  std::string w;
  for (const value_pair& vp : o->posval) {
    if (!vp.ival || !*vp.ival) continue;
    if (!w.empty()) w += ' ';
    w += vp.ival;
  }
  return w;
}

// One case arm per option with a fixed set of values: the pattern of its
// names (and alias) and the words.
void value_arm(std::ostringstream& out, const std::string& pattern, const std::string& words) {
  // The words land inside single quotes in the script and must not contain one. The pattern is
  // unquoted so that "|" separates alternatives, as in "--name|--alias) echo '0 1' ;;".
  out << "    " << pattern << ") echo '" << words << "' ;;\n";
}

int write_bash(const char* path) {
  std::ostringstream opts, values;
  for (const cmd_option_help* h = kiv_cmd_help; h->name; h++) {
    // "--enghelp" has two rows.
    if (h != kiv_cmd_help && !strcmp(h[-1].name, h->name)) continue;
    // An argument written with a leading "[" is optional, so that option is offered without "=",
    // like one that takes no argument.
    opts << " --" << h->name << (h->arg && h->arg[0] != '[' ? "=" : "");
    if (h->values) value_arm(values, std::string("--") + h->name, h->values);
  }
  std::string dbg;
  for (int i = 0; debug_levels[i].name; i++) dbg += std::string(debug_levels[i].name) + " ";
  value_arm(values, "--debug", dbg + "all");
  for (const kiv_option* o = kiv_options; o->name; o++) {
    if (!completed(o)) continue;
    // Flags are offered as a bare name. A boolean with a default is not one and gets "=", yet both
    // kinds complete "0 1" once "=" is typed.
    const bool flag = o->type == KIV_OPT_STR_SET || (o->type == KIV_OPT_BOOL && !o->def);
    opts << " --" << o->name << (flag ? "" : "=");
    std::string pattern = std::string("--") + o->name;
    // The alias joins only the pattern: its values complete, but the alias itself is not among the
    // offered names.
    if (o->alias) pattern += std::string("|--") + o->alias;
    if (has_values(o))
      value_arm(values, pattern, words_of(o));
    else if (o->type == KIV_OPT_BOOL || o->type == KIV_OPT_STR_SET)
      value_arm(values, pattern, "0 1");
  }
  std::ofstream out(path);
  // In the script, _kiv_values fails for an option without an arm, which makes _kiv fall back to
  // file names. If COMP_WORDBREAKS contains "=", bash replaces only the part after it, so bare
  // values are returned; otherwise the whole word is replaced and each reply needs the "--name="
  // prefix.
  out << "# bash completion for kiv, generated from its option tables by kiv_docgen.\n"
         "\n"
         "_kiv_values() {\n"
         "  case \"$1\" in\n"
      << values.str()
      << "    *) return 1 ;;\n"
         "  esac\n"
         "}\n"
         "\n"
         "_kiv() {\n"
         "  # The word under the cursor as typed, \"=\" included, whatever\n"
         "  # COMP_WORDBREAKS splits at.\n"
         "  local line=\"${COMP_LINE:0:$COMP_POINT}\"\n"
         "  local cur=\"${line##*[[:space:]]}\"\n"
         "  local opts='"
      << opts.str()
      << " '\n"
         "  COMPREPLY=()\n"
         "  if [[ \"$cur\" == --*=* ]]; then\n"
         "    local opt=\"${cur%%=*}\" val=\"${cur#*=}\" words\n"
         "    if words=$(_kiv_values \"$opt\"); then\n"
         "      if [[ \"$COMP_WORDBREAKS\" == *=* ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$words\" -- \"$val\"))\n"
         "      else\n"
         "        COMPREPLY=($(compgen -P \"$opt=\" -W \"$words\" -- \"$val\"))\n"
         "      fi\n"
         "    else\n"
         "      COMPREPLY=($(compgen -f -- \"$val\"))\n"
         "    fi\n"
         "    return 0\n"
         "  fi\n"
         "  if [[ \"$cur\" == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
         "    # An option that takes a value is completed up to its \"=\".\n"
         "    if [[ ${#COMPREPLY[@]} -eq 1 && \"${COMPREPLY[0]}\" == *= ]]; then\n"
         "      compopt -o nospace 2>/dev/null\n"
         "    fi\n"
         "    return 0\n"
         "  fi\n"
         "  # Job files, and directories on the way to them.\n"
         "  compopt -o filenames 2>/dev/null\n"
         "  COMPREPLY=($(compgen -d -- \"$cur\") $(compgen -f -X '!*.kiv' -- \"$cur\"))\n"
         "  return 0\n"
         "}\n"
         "complete -F _kiv kiv\n";
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[], char** envp) {
  // Both set-up calls come before the writers read the option tables. The exit status is 1 when
  // start-up or a writer fails and 2 when the arguments match neither form.
  if (initialize_kiv(envp)) return 1;
  kiv_init_options();
  if (argc == 4 && !strcmp(argv[1], "man")) return write_man(argv[2], argv[3]);
  if (argc == 3 && !strcmp(argv[1], "bash")) return write_bash(argv[2]);
  fprintf(stderr, "usage: kiv_docgen man TEMPLATE OUT | kiv_docgen bash OUT\n");
  return 2;
}
