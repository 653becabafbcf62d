// morvante: WAVE files from the command line.
#include "commands.h"

#include <CLI/CLI.hpp>
#include <map>

#include "morvante.h"

int main(int argc, char **argv) {
    CLI::App app{"morvante - read, convert and play WAVE files"};
    app.require_subcommand(1);
    bool trace = false, yes = false, no = false;
    app.add_flag("--trace", trace, "Send the library's debug trace to stderr");
    auto *yesOpt = app.add_flag("--yes", yes, "Answer Yes to every question");
    app.add_flag("--no", no, "Answer No to every question")->excludes(yesOpt);

    std::string path;
    std::optional<std::string> field;
    auto *info = app.add_subcommand("info", "Show the format and the INFO fields of a WAVE file");
    info->add_option("FILE", path, "The WAVE file")->required();
    info->add_option("FIELD", field,
                     "Print only this INFO field's text: its number 0-22 or its id, such as INAM");

    std::string in, out;
    cli::EncodeFlags encFlags;
    cli::DecodeFlags decFlags;
    auto *encode =
        app.add_subcommand("encode", "Convert a PCM WAVE file into a 4-bit ADPCM WAVE file");
    encode->add_option("IN", in, "The PCM source")->required();
    encode->add_option("OUT", out, "The ADPCM file to write")->required();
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
                     "spec: the bytes of the CONVERT2ADPCM export; best: a trellis search, the "
                     "least error, slower")
        ->transform(CLI::CheckedTransformer(std::map<std::string, int32_t>{
            {"spec", MORVANTE_QUALITY_DEFAULT}, {"best", MORVANTE_QUALITY_BEST}}))
        ->default_str("spec");
    auto *decode =
        app.add_subcommand("decode", "Convert a 4-bit ADPCM WAVE file into a PCM WAVE file");
    decode->add_option("IN", in, "The ADPCM source")->required();
    decode->add_option("OUT", out, "The PCM file to write")->required();
    decode->add_option("--bits", decFlags.bits, "Bits per sample of the result: 8 or 16")
        ->capture_default_str();
    decode->add_flag("--keep-padding", decFlags.keepPadding,
                     "Keep every decoded frame, also those past the 'fact' count (the padding "
                     "of the last block)");
    decode->add_flag("--drop-chunks", decFlags.dropChunks,
                     "Carry only 'plst' and the INFO list, not the other chunks");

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
    playCmd->add_option("FILE", play.path, "The WAVE file")->required();
    playCmd->add_option("--device", play.device, "sound (the default) or null (silent)")
        ->check(CLI::IsMember({"sound", "null"}))
        ->capture_default_str();
    playCmd->add_flag("--quiet", play.quiet, "No progress line");
    playCmd->add_flag("--steps", play.steps,
                      "Play through the PLAYFROMDISK export: its six step boxes each wait for "
                      "Enter on a terminal, and the sound lasts until the close step");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }

    cli::installConsole(yes ? cli::Answer::Yes : no ? cli::Answer::No : cli::Answer::Ask, trace);
    if (info->parsed()) return cli::runInfo(path, field);
    if (encode->parsed()) return cli::runEncode(in, out, encFlags);
    if (decode->parsed()) return cli::runDecode(in, out, decFlags);
    if (toneCmd->parsed()) return cli::runTone(tone);
    play.trace = trace;
    if (playCmd->parsed()) return cli::runPlay(play);
    return 2;
}
