/*
 * Turns argc and argv into a CommandLine, which holds either a Command with its Options filled in
 * or the exit code of a parse that ended the program. Every top-level command is registered by
 * name, but its arguments are declared only when that name occurs among the words given. CLI11
 * writes the values straight into the Options the declarations refer to, so declaring comes first,
 * then parsing, then the conversion of OFFSET. Last, two tables map the command that was entered
 * to its Command value.
 */
#include "tools/arguments.h"

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace sbx::tool {

// Callers must look at exit_code first: on the early returns command still holds its default,
// new_library, which says nothing of what was typed.
CommandLine parse_command_line(int argc, char** argv) {
  CLI::App app{"sbxtool: works on Sonabox libraries (.SBX) from the command line."};
  app.set_version_flag("--version", std::string("sbxtool ") + SBX_VERSION);
  // Exactly one command: a line that names none fails in parse and ends as kUsage.
  app.require_subcommand(1);
  CommandLine line;
  // CLI11 keeps references to these members, so line must stay in place until parse is done. An
  // option that is not given leaves its member at the default from Options.
  Options& o = line.options;

  // A command's arguments are declared only when the command line names it,
  // as no other command can be entered: declaring those of every command
  // took longer than the rest of a short command's start.
  auto named = [&](const CLI::App* command) {
    // Starts at 1 to skip the program's own name. A value that happens to equal a command's name,
    // such as a file called list, counts too; that only declares arguments for a command that is
    // not entered.
    for (int i = 1; i < argc; ++i) {
      if (command->get_name() == argv[i]) return true;
    }
    return false;
  };
  // Positional words are handed out in the order of declaration, so this has to be called before a
  // command's other positionals: in "info a.sbx 512" the first word is LIBRARY and the second
  // OFFSET.
  auto library_arg = [&](CLI::App* command) {
    command->add_option("LIBRARY", o.library, "the library file")->required();
  };
  // OFFSET is decimal, whatever it starts with: 01000 is 1000, 0x100 no number.
  const CLI::Validator decimal(
      [](std::string& text) -> std::string {
        // Signs and spaces fail as well, so "-5" is refused. At most 18 digits means at most
        // 999999999999999999, which fits a 64-bit integer, so the std::stoll after parsing cannot
        // overflow.
        const bool digits =
            !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
        // For CLI11 an empty string means the value passed; any other string is the error message.
        return digits ? std::string() : "OFFSET must be a decimal number";
      },
      "DECIMAL");
  // Bound to a text member, so that CLI11 does not convert the number by its own rules; it becomes
  // o.offset only after a successful parse.
  auto offset_arg = [&](CLI::App* command) {
    command->add_option("OFFSET", o.offset_text, "file offset of the record's header, as list shows it")
        ->required()
        ->check(decimal);
  };

  // Registered even when not named, so that the general help lists it; the same holds for each
  // top-level command below.
  CLI::App* cmd_new = app.add_subcommand("new", "create an empty library (never over an existing file)");
  if (named(cmd_new)) library_arg(cmd_new);

  CLI::App* cmd_add = app.add_subcommand(
      "add", "add .WAV files, or FLAC, Ogg, Opus, MP3, AIFF, W64 or RF64 files, as new records");
  if (named(cmd_add)) {
    library_arg(cmd_add);
    cmd_add->add_option("WAVE", o.waves, "the sound files")->required();
    cmd_add->add_option("--description", o.description,
                        "description (default: the file's own title tag, else its name)");
    cmd_add->add_option("--keywords", o.key_words,
                        "key words, separated by spaces or commas (default: the file's own tags)");
    cmd_add->add_option("--jobs", o.jobs, "files compressed at a time (default: one per core)")
        ->check(CLI::PositiveNumber);
  }

  CLI::App* cmd_list = app.add_subcommand("list", "list the records that pass the criteria");
  if (named(cmd_list)) {
    library_arg(cmd_list);
    CLI::Option* json = cmd_list->add_flag("--json", o.json, "print a JSON array");
    // needs makes --loudness without --json a usage error, which is why the handle of the --json
    // flag is kept.
    cmd_list
        ->add_flag("--loudness", o.loudness,
                   "with --json: each record's loudness (LUFS) and true peak (dBTP)")
        ->needs(json);
    cmd_list->add_flag("--all", o.all, "every record in table order, deleted ones too");
    // Judged by each record's true format, as its chunks tell it.
    cmd_list->add_option("--channels", o.channels, "0 any, else the number of channels (1 mono, 2 stereo)")
        ->check(CLI::Range(0, 32767));
    cmd_list->add_option("--bits", o.bits, "0 any, else the valid bits (a float's 32 or 64 too)")
        ->check(CLI::Range(0, 32767));
    cmd_list->add_option("--rate", o.rate, "0 any, else the rate in Hz")->check(CLI::Range(0, 2147483647));
    cmd_list->add_option("--keywords", o.key_words,
                         "a record passes when one of its key words is part of this");
  }

  CLI::App* cmd_info =
      app.add_subcommand("info", "everything known of one record: its layout, chunks and tags");
  if (named(cmd_info)) {
    library_arg(cmd_info);
    offset_arg(cmd_info);
    cmd_info->add_flag("--json", o.json, "print a JSON object");
  }

  CLI::App* cmd_extract = app.add_subcommand("extract", "write a record back out as a .WAV or FLAC file");
  // With --all it takes a folder in place of OFFSET and OUTPUT.
  bool extract_all = false;
  if (named(cmd_extract)) {
    // This has to be known before parsing, because it decides which positionals exist. Both
    // spellings CLI11 takes are looked for, "--all DIR" and "--all=DIR".
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--all" || arg.starts_with("--all=")) extract_all = true;
    }
    library_arg(cmd_extract);
    // Both are required, so declaring them beside --all would make "extract a.sbx --all out" fail
    // for want of an OFFSET.
    if (!extract_all) {
      offset_arg(cmd_extract);
      cmd_extract->add_option("OUTPUT", o.output, "the .WAV or .flac file to write; - for standard output")
          ->required();
    }
    // Declared in either case, so that the help of a plain extract shows it. It shares o.output
    // with OUTPUT without a clash, as OUTPUT is not declared when --all is present.
    cmd_extract
        ->add_option("--all", o.output,
                     "write every live record, in file order, into the folder DIR under its stored name")
        ->type_name("DIR");
    cmd_extract->add_option("--jobs", o.jobs, "with --all: records written at a time (default: one per core)")
        ->check(CLI::PositiveNumber);
    cmd_extract
        ->add_option("--threads", o.threads,
                     "threads decoding one long record into a new file (default: as many as pay; 1: one)")
        ->check(CLI::PositiveNumber);
    cmd_extract
        ->add_option("--format", o.format,
                     "wav or flac (default: flac for an OUTPUT ending in .flac, else wav; with --all wav)")
        ->check(CLI::IsMember({"wav", "flac"}));
  }

  CLI::App* cmd_edit = app.add_subcommand("edit", "change a record's description or key words");
  if (named(cmd_edit)) {
    library_arg(cmd_edit);
    offset_arg(cmd_edit);
    // None of the three ways to change a record is required here, so an edit that names no change
    // still parses as Command::edit.
    cmd_edit->add_option("--description", o.description, "the new description");
    cmd_edit->add_option("--keywords", o.key_words, "the new key words");
    cmd_edit->add_flag("--from-file-tags", o.from_file_tags,
                       "the description and key words the record's own chunks give, where not given");
  }

  CLI::App* cmd_delete = app.add_subcommand("delete", "mark a record deleted (until recall or pack)");
  if (named(cmd_delete)) {
    library_arg(cmd_delete);
    offset_arg(cmd_delete);
  }

  CLI::App* cmd_recall = app.add_subcommand("recall", "bring back every deleted record");
  if (named(cmd_recall)) library_arg(cmd_recall);

  CLI::App* cmd_pack = app.add_subcommand("pack", "drop deleted records for good and compact the file");
  if (named(cmd_pack)) library_arg(cmd_pack);

  CLI::App* cmd_verify = app.add_subcommand("verify", "check the chain of records and every record's data");
  if (named(cmd_verify)) {
    library_arg(cmd_verify);
    cmd_verify
        ->add_option("--threads", o.threads,
                     "threads decoding one long damaged record (default: as many as pay; 1: one)")
        ->check(CLI::PositiveNumber);
  }

  CLI::App* cmd_salvage = app.add_subcommand(
      "salvage", "copy every record that can still be read from a damaged library into a new one");
  if (named(cmd_salvage)) {
    // The damaged file goes to o.input and not to o.library, which salvage, compress and expand
    // leave at its default.
    cmd_salvage->add_option("DAMAGED", o.input, "the damaged library; it is only read")->required();
    cmd_salvage->add_option("NEW", o.output, "the new library (never over an existing file)")->required();
  }

  CLI::App* cmd_compress = app.add_subcommand("compress", "write the raw compressed stream of a file");
  if (named(cmd_compress)) {
    cmd_compress->add_option("INPUT", o.input)->required();
    cmd_compress->add_option("OUTPUT", o.output, "the file to write; - for standard output")->required();
  }

  CLI::App* cmd_expand = app.add_subcommand("expand", "expand a raw compressed stream");
  if (named(cmd_expand)) {
    cmd_expand->add_option("INPUT", o.input)->required();
    cmd_expand->add_option("OUTPUT", o.output, "the file to write; - for standard output")->required();
  }

  CLI::App* cmd_catalog =
      app.add_subcommand("catalog", "the folders whose libraries the catalog holds, and its scan");
  // These stay null unless catalog is named, hence the null test in the loop over
  // catalog_commands.
  CLI::App* cmd_catalog_add = nullptr;
  CLI::App* cmd_catalog_remove = nullptr;
  CLI::App* cmd_catalog_list = nullptr;
  CLI::App* cmd_catalog_scan = nullptr;
  if (named(cmd_catalog)) {
    // A bare "catalog" is a usage error, so once parsing succeeds with catalog, one of its four
    // subcommands was entered.
    cmd_catalog->require_subcommand(1);
    cmd_catalog_add = cmd_catalog->add_subcommand(
        "add", "watch folders: their libraries join the catalog at the next scan");
    cmd_catalog_add->add_option("DIR", o.folders, "the folders")->required()->check(CLI::ExistingDirectory);
    cmd_catalog_remove =
        cmd_catalog->add_subcommand("remove", "watch a folder no longer: its libraries leave the catalog");
    // There is no check that the folder exists, unlike for add, so one that has since vanished can
    // still be removed. expected(1) holds the shared list to a single entry, the one
    // run_catalog_remove takes with front().
    cmd_catalog_remove->add_option("DIR", o.folders, "the folder")->required()->expected(1);
    cmd_catalog_list =
        cmd_catalog->add_subcommand("list", "the watched folders, with their libraries and records");
    cmd_catalog_scan =
        cmd_catalog->add_subcommand("scan", "bring the catalog up to date with the watched folders");
  }

  CLI::App* cmd_find = app.add_subcommand("find", "every catalogued record whose texts hold all the words");
  // Kept out of Options because it chooses the command, not how the command works.
  bool duplicates = false;
  if (named(cmd_find)) {
    cmd_find->add_option("TEXT", o.words, "words, each found as part of a word too, in any case");
    // For list 0 means any; here it is refused, and a filter is left off instead.
    cmd_find->add_option("--channels", o.channels, "1 mono, 2 stereo")->check(CLI::PositiveNumber);
    cmd_find->add_option("--bits", o.bits, "bits per sample")->check(CLI::PositiveNumber);
    cmd_find->add_option("--rate", o.rate, "samples a second")->check(CLI::PositiveNumber);
    cmd_find->add_option("--longer", o.longer, "longer than S seconds")
        ->type_name("S")
        ->check(CLI::NonNegativeNumber);
    cmd_find->add_option("--shorter", o.shorter, "shorter than S seconds")
        ->type_name("S")
        ->check(CLI::NonNegativeNumber);
    cmd_find->add_option("--limit", o.limit, "at most N records, the best")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    cmd_find->add_flag("--json", o.json, "print a JSON array");
    // excludes finds TEXT by its name, so TEXT must be declared before this flag. Words together
    // with --duplicates are a usage error.
    cmd_find
        ->add_flag("--duplicates", duplicates,
                   "groups of records whose .WAV files are equal, across libraries")
        ->excludes("TEXT");
  }

  // Both help exceptions derive from ParseError, so their handlers must stand before it. app.exit
  // prints the help or the error message and returns CLI11's own code, which is 0 for help.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    line.exit_code = app.exit(e);
    return line;
  } catch (const CLI::CallForAllHelp& e) {
    line.exit_code = app.exit(e);
    return line;
  } catch (const CLI::ParseError& e) {
    // --version ends parsing as a success; everything else is a usage error.
    line.exit_code = app.exit(e) == 0 ? kSuccess : kUsage;
    return line;
  }

  // Empty when the command takes no OFFSET. std::stoll reads base 10 by default, so "01000" gives
  // 1000, and the validator has already ruled out all it would throw on.
  if (!o.offset_text.empty()) o.offset = std::stoll(o.offset_text);
  // A new command needs a row here or in the catalog table. The two flags choose between Command
  // values only now, as duplicates is set by parse.
  const std::pair<const CLI::App*, Command> commands[] = {
      {cmd_new, Command::new_library},
      {cmd_add, Command::add},
      {cmd_list, Command::list},
      {cmd_info, Command::info},
      {cmd_extract, extract_all ? Command::extract_all : Command::extract},
      {cmd_edit, Command::edit},
      {cmd_delete, Command::remove},
      {cmd_recall, Command::recall},
      {cmd_pack, Command::pack},
      {cmd_verify, Command::verify},
      {cmd_salvage, Command::salvage},
      {cmd_compress, Command::compress},
      {cmd_expand, Command::expand},
      {cmd_find, duplicates ? Command::find_duplicates : Command::find},
  };
  const std::pair<const CLI::App*, Command> catalog_commands[] = {
      {cmd_catalog_add, Command::catalog_add},
      {cmd_catalog_remove, Command::catalog_remove},
      {cmd_catalog_list, Command::catalog_list},
      {cmd_catalog_scan, Command::catalog_scan},
  };
  for (const auto& [command, which] : catalog_commands) {
    // An App converts to true once parsing has entered it.
    if (command && *command) {
      line.command = which;
      return line;
    }
  }
  for (const auto& [command, which] : commands) {
    if (*command) {
      line.command = which;
      return line;
    }
  }
  // require_subcommand lets no parse through without a command, so this is reached only by a
  // command that has no row in either table.
  line.exit_code = kUsage;
  return line;
}

}  // namespace sbx::tool
