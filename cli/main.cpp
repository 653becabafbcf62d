// morvante: WAVE files from the command line.
#include "commands.h"

#include "morvante.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <new>

namespace {

std::string versionText() {
    return std::string("morvante ") + MORVANTE_TOOL_VERSION + " (library " + MorvanteGetVersion() +
           ")";
}

constexpr const char *kFooter = R"(Exit status:
  0    success (files skipped by -n included)
  1    a job failed (with several files: at least one), decode met a damaged
       block (without --keep-going), or test found a file that is not whole
  2    usage error: the command line asks for what the tool does not do
  129  stopped by SIGHUP, 130 by SIGINT (Ctrl-C), 143 by SIGTERM
  141  standard output's reader went away (a closed pipe)
'-' as a source reads standard input, as a destination writes standard output.)";

int run(int argc, char **argv) {
    CLI::App app{"morvante - read, convert and play WAVE files"};
    app.require_subcommand(1);
    // The global flags may also follow the command: morvante encode a.wav b.wav -y
    app.fallthrough();
    app.footer(kFooter);
    app.set_version_flag("--version", versionText, "Print the tool's and the library's version");
    bool trace = false, yes = false, no = false, noClobber = false, quiet = false, verbose = false;
    app.add_flag("--trace", trace,
                 "Send the library's debug trace to stderr and show the caption of its questions");
    auto *yesOpt = app.add_flag(
        "-y,--yes", yes,
        "Answer Yes to every question: existing destinations are replaced, and the library's "
        "questions are answered Yes");
    auto *noOpt = app.add_flag("--no", no,
                               "Answer No to every question: existing destinations are kept, "
                               "and the library's questions are answered No")
                      ->excludes(yesOpt);
    app.add_flag("-n,--no-clobber", noClobber,
                 "Never replace an existing destination (the file is skipped with a note)")
        ->excludes(yesOpt)
        ->excludes(noOpt);
    auto *quietOpt = app.add_flag("-q,--quiet", quiet, "Print nothing but errors");
    app.add_flag("-v,--verbose", verbose,
                 "One line per converted file: format, frames, time taken and speed")
        ->excludes(quietOpt);

    auto *version = app.add_subcommand("version", "Print the tool's and the library's version");

    std::vector<std::string> infoArgs;
    bool json = false;
    auto *info = app.add_subcommand("info", "Show the format and the INFO fields of a WAVE file");
    info->add_option("FILE", infoArgs,
                     "FILE [FIELD]: the WAVE file ('-': standard input), and only this INFO "
                     "field's text: its number 0-22 or its id, such as INAM; with --json, "
                     "FILE...")
        ->required();
    info->add_flag("--json", json, "One JSON object per file and line: format, INFO items, chunks");

    cli::Batch batch;
    std::string outDir;
    cli::EncodeFlags encFlags;
    cli::DecodeFlags decFlags;
    // Both directions take their files the same way.
    auto addConversion = [&](const char *name, const char *what) {
        CLI::App *cmd = app.add_subcommand(name, what);
        cmd->add_option("FILES", batch.inputs,
                        "IN OUT, or IN... with -o DIR ('-': standard input or output)")
            ->required();
        cmd->add_option("-o,--output", outDir,
                        "Write each IN into DIR under its own name (DIR is made if missing)");
        return cmd;
    };
    auto *encode = addConversion("encode", "Convert PCM WAVE files into 4-bit ADPCM WAVE files");
    encode->add_option("--block-size", encFlags.framesPerBlock,
                       "Frames per block, 2 or more (default: the format's block for the rate)");
    encode->add_flag("--short-last-block", encFlags.shortLastBlock,
                     "Write the last block only as long as its frames (some readers then lose "
                     "the tail) instead of padding it with silence");
    encode->add_flag("--drop-chunks", encFlags.dropChunks,
                     "Carry only 'plst' and the INFO list, not the other chunks (cue, smpl, "
                     "bext, ...)");
    encode
        ->add_option("--quality", encFlags.quality,
                     "good (the default): the nearest codes, some 5 dB cleaner; best: a trellis "
                     "search, cleaner still, slower; compat: the bytes CONVERT2ADPCM writes")
        ->check(CLI::IsMember({"compat", "good", "best"}))
        ->default_val("good");
    auto *decode = addConversion("decode", "Convert 4-bit ADPCM WAVE files into PCM WAVE files");
    decode->add_option("--bits", decFlags.bits, "Bits per sample of the result: 8 or 16")
        ->capture_default_str();
    decode->add_flag("--keep-padding", decFlags.keepPadding,
                     "Keep every decoded frame, also those past the 'fact' count (the padding "
                     "of the last block)");
    decode->add_flag("--drop-chunks", decFlags.dropChunks,
                     "Carry only 'plst' and the INFO list, not the other chunks");
    decode->add_flag("--keep-going", decFlags.keepGoing,
                     "Write a block that cannot be decoded as silence of its length and go on "
                     "(a warning names the first), instead of stopping at it with nothing written");

    std::vector<std::string> testFiles;
    auto *test = app.add_subcommand(
        "test", "Read WAVE files through without writing anything: ADPCM blocks that cannot "
                "be decoded, data cut off or shorter than its header says");
    test->add_option("FILES", testFiles, "The WAVE files ('-': standard input)")->required();

    cli::ToneOptions tone;
    auto *toneCmd = app.add_subcommand("tone", "Write a sine tone as a PCM WAVE file");
    toneCmd->add_option("OUT", tone.path, "The file to write")->required();
    toneCmd->add_option("--seconds", tone.seconds, "Length in seconds")->capture_default_str();
    toneCmd->add_option("--rate", tone.rate, "Samples per second")->capture_default_str();
    toneCmd->add_option("--bits", tone.bits, "Bits per sample: 8 or 16")->capture_default_str();
    toneCmd->add_option("--channels", tone.channels, "1 or 2")->capture_default_str();
    toneCmd->add_option("--freq", tone.frequency, "Frequency in Hz")->capture_default_str();
    toneCmd->add_option("--title", tone.title, "INFO name (INAM)");
    toneCmd->add_option("--artist", tone.artist, "INFO artist (IART)");
    toneCmd->add_option("--comment", tone.comment, "INFO comments (ICMT)");

    cli::PlayOptions play;
    auto *playCmd = app.add_subcommand("play", "Play a WAVE file on the sound output");
    playCmd->add_option("FILE", play.path, "The WAVE file");
    playCmd->add_option("--device", play.device,
                        "sound (ALSA's default, the default unless $AUDIODEV names another), "
                        "null (silent, in real time) or any ALSA PCM name (hw:0,0, pulse, ...)");
    playCmd->add_flag("--list-devices", play.listDevices, "List ALSA's output devices and exit");
    playCmd->callback([&] {
        if (!play.listDevices && play.path.empty()) throw CLI::RequiredError("FILE");
    });
    playCmd->add_flag("--quiet", play.quiet, "No progress line");
    playCmd->add_flag("--steps", play.steps,
                      "Play through the PLAYFROMDISK export, to run its six step boxes: each "
                      "waits for Enter on a terminal, and the sound lasts until the close step");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Help and version are successes; every other complaint is a usage
        // error, whatever CLI11 numbers it.
        return app.exit(e) == 0 ? cli::kExitOk : cli::kExitUsage;
    }

    cli::installConsole(yes ? cli::Answer::Yes : no ? cli::Answer::No : cli::Answer::Ask, trace);
    cli::setVerbosity(quiet, verbose);
    batch.replace = yes               ? cli::Replace::Always
                    : no || noClobber ? cli::Replace::Never
                                      : cli::Replace::Ask;
    if (!outDir.empty()) batch.outDir = outDir;

    if (version->parsed()) {
        std::puts(versionText().c_str());
        return cli::kExitOk;
    }
    if (info->parsed()) return cli::runInfo(infoArgs, json);
    if (encode->parsed()) return cli::runEncode(batch, encFlags);
    if (decode->parsed()) return cli::runDecode(batch, decFlags);
    if (test->parsed()) return cli::runTest(testFiles);
    if (toneCmd->parsed()) return cli::runTone(tone);
    play.trace = trace;
    play.quiet = play.quiet || quiet;
    if (playCmd->parsed()) {
        // A WAVE file must be seekable: a pipe is kept in a temporary file
        // first, which goes when the command ends.
        cli::StdinSource source;
        if (play.path == "-") {
            int s;
            {
                cli::SignalGuard guard;
                s = cli::openStdin(source);
            }
            if (s) return s;
            play.path = source.path;
        }
        return cli::runPlay(play);
    }
    return cli::kExitUsage;
}

} // namespace

int main(int argc, char **argv) {
    // The stop signals are handled from the first moment on, so that one
    // that comes while the tool starts is a stop like any other (and not the
    // end of the tool without a word); it is also seen after the work.
    cli::SignalGuard signals;
    int status;
    try {
        status = run(argc, argv);
    } catch (const std::bad_alloc &) {
        cli::errorText("not enough memory");
        status = cli::kExitFailed;
    }
    return cli::endOfCommand(status);
}
