#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/voice/clone/fr_generate.hpp"
#include "desktop/src/voice/clone/npy.hpp"
#include "desktop/src/voice/clone/spm_text.hpp"
#include "desktop/src/voice/clone/voice_bundle.hpp"
#include "desktop/src/voice/clone/wav_clip.hpp"

namespace pellakin::desktop::voice::clone {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kSourceDir = stdfs::path(__FILE__).parent_path();
const stdfs::path kRuntimeDir = kSourceDir / "../../../speech_runtime/node_modules/sherpa-onnx-linux-x64";

std::string npy_file(std::string_view header, std::size_t data_bytes, int major = 1) {
  std::string out = "\x93NUMPY";
  out += static_cast<char>(major);
  out += '\0';
  std::string h(header);
  if (major == 1) {
    out += static_cast<char>(h.size() & 0xFF);
    out += static_cast<char>(h.size() >> 8);
  } else {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((h.size() >> (8 * i)) & 0xFF);
  }
  return out + h + std::string(data_bytes, '\0');
}

TEST(NpyFloats, AcceptsLittleEndianCOrderFloatsOfTheExactSize) {
  const std::string voice = "{'descr': '<f4', 'fortran_order': False, 'shape': (1, 5, 1024), }\n";
  auto ok = read_npy_f32(npy_file(voice, 20480));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->shape, (std::vector<uint64_t>{1, 5, 1024}));
  EXPECT_EQ(ok->data.size(), 5120u);
  const struct {
    std::string file;
    bool accepted;
  } cases[] = {
      {npy_file(voice, 20481), false},
      {npy_file(voice, 20479), false},
      {npy_file(voice, 20480, 2), true},
      {npy_file(voice, 20480, 3), true},
      {npy_file(voice, 20480, 4), false},
      {npy_file("{'fortran_order':False,'shape':(+3,),'descr':'<f4'}", 12), true},  // any order, one dim
      {npy_file("{'descr':'<f4','fortran_order':False,'shape':()}", 4), true},       // a scalar
      {npy_file("{'descr':'>f4','fortran_order':False,'shape':(3,)}", 12), false},
      {npy_file("{'descr':'<f8','fortran_order':False,'shape':(3,)}", 24), false},
      {npy_file("{'descr':'<f4','fortran_order':True,'shape':(3,)}", 12), false},
      {npy_file("{\"descr\":\"<f4\",\"fortran_order\":False,\"shape\":(3,)}", 12), false},
      {npy_file("{'descr':'<f4','fortran_order':False,'shape':(3,x)}", 12), false},
      {npy_file("{'descr':'<f4','fortran_order':False,'shape':(18446744073709551616,)}", 0), false},
      {npy_file("{'descr':'<f4','fortran_order':False,'shape':(4611686018427387904,)}", 0), false},  // bytes overflow
      {npy_file(voice, 0).substr(0, 40), false},  // header cut off
      {"\x93NUMPZ\x01\x00\x00\x00", false},
  };
  for (const auto& c : cases) {
    auto r = read_npy_f32(c.file);
    EXPECT_EQ(r.has_value(), c.accepted) << c.file.substr(10);
    if (!r) {
      EXPECT_EQ(r.error(), "voice file is not a float array");
    }
  }
  EXPECT_EQ(decode_f32_le(std::string("\x00\x00\x80\x3F\x00\x00\x00\xC0\x01", 9)), (std::vector<float>{1.0f, -2.0f}));
}

// Protocol-buffer writer for tokenizer files.
struct Proto {
  std::string bytes;
  static std::string varint(uint64_t v) {
    std::string out;
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      out += static_cast<char>(v ? b | 0x80 : b);
    } while (v);
    return out;
  }
  Proto& num(uint64_t field, uint64_t v) {
    bytes += varint(field << 3) + varint(v);
    return *this;
  }
  Proto& msg(uint64_t field, std::string_view body) {
    bytes += varint((field << 3) | 2) + varint(body.size()) + std::string(body);
    return *this;
  }
  Proto& word(uint64_t field, float v) {
    bytes += varint((field << 3) | 5);
    auto w = std::bit_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((w >> (8 * i)) & 0xFF);
    return *this;
  }
};

std::string text_piece(std::string_view text, float score) { return Proto{}.msg(1, text).word(2, score).bytes; }
std::string byte_piece(std::string_view text) { return Proto{}.msg(1, text).num(3, 6).bytes; }
std::string good_trainer() { return Proto{}.num(3, 1).num(35, 1).bytes; }
std::string good_normalizer() { return Proto{}.num(4, 0).bytes; }

// Pieces: "<unk>" (kind 2), "▁", "a", "▁a", then the 256 byte pieces (minus `skip_byte`).
std::string tokenizer_bytes(const std::string& trainer, const std::string& normalizer, int skip_byte = -1,
                            const std::vector<std::string>& extra = {}) {
  Proto p;
  p.msg(1, Proto{}.msg(1, "<unk>").num(3, 2).bytes);
  p.msg(1, text_piece("\xE2\x96\x81", -2.0f)).msg(1, text_piece("a", -3.0f)).msg(1, text_piece("\xE2\x96\x81" "a", -1.0f));
  for (const auto& e : extra) p.msg(1, e);
  for (int b = 0; b < 256; ++b) {
    if (b != skip_byte) p.msg(1, byte_piece(fmt::format("<0x{:02X}>", b)));
  }
  p.msg(2, trainer).msg(3, normalizer);
  return p.bytes;
}

TEST(TokenizerFile, RefusesWhatTheTokenizerCannotHonour) {
  const std::string ok = tokenizer_bytes(good_trainer(), good_normalizer());
  ASSERT_TRUE(load_tokenizer_model(ok));
  std::string only_bytes;
  for (int b = 0; b < 256; ++b) only_bytes += Proto{}.msg(1, byte_piece(fmt::format("<0x{:02X}>", b))).bytes;
  only_bytes += Proto{}.msg(2, good_trainer()).msg(3, good_normalizer()).bytes;
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {ok.substr(0, ok.size() - 1), "tokenizer file is cut short"},
      {"\x08" + std::string(9, '\xFF') + "\x01", ""},  // ten-byte varint: read, then no settings
      {"\x08" + std::string(10, '\xFF') + "\x01", "tokenizer file has a bad number"},
      {"\x0B", "tokenizer file has an unknown field kind"},
      {tokenizer_bytes(Proto{}.num(3, 2).num(35, 1).bytes, good_normalizer()), "tokenizer is not a unigram model"},
      {tokenizer_bytes(Proto{}.num(24, 1).num(35, 1).bytes, good_normalizer()),
       "tokenizer puts spaces after words, which is not supported"},
      {tokenizer_bytes("", good_normalizer()), "tokenizer has no byte fallback, which is not supported"},
      {tokenizer_bytes(good_trainer(), ""), "tokenizer space settings are not supported"},
      {tokenizer_bytes(good_trainer(), Proto{}.num(3, 1).bytes), "tokenizer space settings are not supported"},
      {tokenizer_bytes(good_trainer(), Proto{}.num(4, 1).bytes), "tokenizer space settings are not supported"},
      {tokenizer_bytes(good_trainer(), Proto{}.num(4, 0).num(5, 0).bytes), "tokenizer space settings are not supported"},
      {tokenizer_bytes(good_trainer(), Proto{}.msg(2, "x").num(4, 0).bytes),
       "tokenizer has its own text clean-up table, which is not supported"},
      {tokenizer_bytes(Proto{}.num(35, 1).num(40, 1ull << 32).bytes, good_normalizer()), "tokenizer unknown id is too big"},
      {tokenizer_bytes(Proto{}.num(35, 1).num(40, 400).bytes, good_normalizer()), "tokenizer has no pieces"},
      {tokenizer_bytes(good_trainer(), good_normalizer(), -1, {text_piece("\xFF", 0)}), "tokenizer piece is not text"},
      {tokenizer_bytes(good_trainer(), good_normalizer(), -1, {text_piece("a", 0)}), "tokenizer has the same piece twice"},
      {tokenizer_bytes(good_trainer(), good_normalizer(), -1, {byte_piece("<0x100>")}), "tokenizer byte piece is malformed"},
      {tokenizer_bytes(good_trainer(), good_normalizer(), -1, {byte_piece("<0x41")}), "tokenizer byte piece is malformed"},
      {tokenizer_bytes(good_trainer(), good_normalizer(), -1, {Proto{}.msg(1, "b").num(3, 4).bytes}),
       "tokenizer has a piece kind that is not supported"},
      {only_bytes, "tokenizer has no pieces"},
      {tokenizer_bytes(good_trainer(), good_normalizer(), 0x41), "tokenizer is missing byte pieces"},
  };
  for (const auto& c : cases) {
    auto r = load_tokenizer_model(c.file);
    ASSERT_FALSE(r) << c.error;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(TokenizerFile, ReadsPiecesBytesAndScores) {
  // A later byte piece for the same value wins; a wire-type-1 field is skipped.
  std::string file = tokenizer_bytes(good_trainer(), good_normalizer(), 0x41, {byte_piece("<0x041>")});
  file += Proto{}.msg(1, byte_piece("<0x41>")).bytes + "\x11" + std::string(8, '\x07');
  auto model = load_tokenizer_model(file);
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->pieces.size(), 4u + 1 + 255 + 1);
  EXPECT_EQ(model->byte_ids[0x41], model->pieces.size() - 1);
  EXPECT_EQ(model->pieces[0].kind, TokenizerPiece::Kind::none);
  EXPECT_EQ(model->encoding.size(), 3u);
  EXPECT_EQ(model->max_piece_chars, 2u);
  EXPECT_FLOAT_EQ(model->unknown_score, -13.0f);
  // "▁a▁a€": two pieces, then the euro sign's three bytes.
  auto ids = spm_tokenize(*model, "a a\xE2\x82\xAC");
  std::vector<uint32_t> expected{3, 3, model->byte_ids[0xE2], model->byte_ids[0x82], model->byte_ids[0xAC]};
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(spm_decode(*model, ids), "a a\xE2\x82\xAC");
  EXPECT_EQ(spm_decode(*model, {3, 9999, 2}), "aa");
  // Text pieces whose scores are all infinite would lose to byte ids everywhere.
  Proto inf;
  inf.msg(1, text_piece("a", -INFINITY));
  for (int b = 0; b < 256; ++b) inf.msg(1, byte_piece(fmt::format("<0x{:02X}>", b)));
  inf.msg(2, good_trainer()).msg(3, good_normalizer());
  EXPECT_EQ(load_tokenizer_model(inf.bytes).error(), "tokenizer has no pieces");
}

TEST(TtsText, CleansUpNarrationText) {
  const struct {
    std::string in;
    bool semicolons, pad;
    std::string out;
    uint64_t guess;
  } cases[] = {
      {"bonjour", false, true, "        Bonjour.", 3},
      {"bonjour", false, false, "Bonjour.", 3},
      {"Il fait beau aujourd'hui à Paris", false, true, "Il fait beau aujourd'hui à Paris.", 1},
      {"a;b", true, false, "A,b.", 3},
      {"a;b", false, false, "A;b.", 3},
      {"Bonjour !", false, false, "Bonjour !", 3},
      {"En 2024", false, false, "En 2024.", 3},
      {"ligne un\n\nligne deux", false, false, "Ligne un ligne deux.", 3},
      {"\xC3\x9F" "a", false, false, "SSa.", 3},
      {"\xC3\xA9t\xC3\xA9", false, false, "\xC3\x89t\xC3\xA9.", 3},  // été: a non-ASCII last letter
      {" \t\xE2\x80\x83 ", false, true, "        ", 3},
      {" \t ", false, false, "", 3},
  };
  for (const auto& c : cases) {
    auto r = normalize_tts_text(c.in, c.semicolons, c.pad);
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_EQ(r.frames_after_eos_guess, c.guess) << c.in;
  }
}

TEST(TtsText, PlansChunksAfterMarks) {
  // Pieces: "▁" 0, "a" 1, "." 2, "," 3, "▁a" 4, and the byte pieces.
  std::string file = Proto{}.msg(1, text_piece("\xE2\x96\x81", -2)).msg(1, text_piece("a", -3)).msg(1, text_piece(".", -1))
                         .msg(1, text_piece(",", -1)).msg(1, text_piece("\xE2\x96\x81" "a", -1)).bytes;
  for (int b = 0; b < 256; ++b) file += Proto{}.msg(1, byte_piece(fmt::format("<0x{:02X}>", b))).bytes;
  file += Proto{}.msg(2, good_trainer()).msg(3, good_normalizer()).bytes;
  auto model = load_tokenizer_model(file);
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(mark_ids(*model, kSentenceMarks), (std::vector<uint32_t>{2, model->byte_ids['!'], 2, 2, 2,
                                                                      model->byte_ids['?']}));
  auto chunks = split_by_marks(*model, ".. a a. a", mark_ids(*model, kSentenceMarks));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].text, "..");
  EXPECT_EQ(chunks[1].token_count, 3u);
  EXPECT_EQ(chunks[1].text, "a a.");  // one leading space removed by decoding
  TextSettings settings{false, false, 50};
  EXPECT_EQ(plan_chunks(*model, settings, ".. a a. a").value(), (std::vector<std::string>{".. a a. a."}));
  settings.max_token_per_chunk = 3;
  EXPECT_EQ(plan_chunks(*model, settings, "a a a, a a, a. a").value(),
            (std::vector<std::string>{"A a a,", "a a,", "a.", "a."}));
  EXPECT_EQ(plan_chunks(*model, settings, " \n ").error(), "there is nothing to say");

  // A vocabulary that joins the word-start mark to the full stop keeps that mark.
  std::string joined = Proto{}.msg(1, text_piece("\xE2\x96\x81.", -1)).msg(1, text_piece("a", -1)).bytes;
  for (int b = 0; b < 256; ++b) joined += Proto{}.msg(1, byte_piece(fmt::format("<0x{:02X}>", b))).bytes;
  joined += Proto{}.msg(2, good_trainer()).msg(3, good_normalizer()).bytes;
  auto with_joined = load_tokenizer_model(joined).value();
  EXPECT_EQ(mark_ids(with_joined, kSentenceMarks).front(), 0u);
}

// The fixture bundle, made once for the suite by the fixture script; the real runtime runs it.
class VoiceBundleFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new pellakin::testing::TempDir();
    ::setenv("CORVESSA_SPEECH_LIBS", kRuntimeDir.c_str(), 1);
    process::Command make("/usr/bin/python3");
    make.arg((kSourceDir / "../../../tests/fixtures/make_voice_fixtures.py").string()).arg(fixtures_->path().string());
    auto made = process::run(std::move(make));
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  static stdfs::path dir() { return fixtures_->path(); }
  static stdfs::path bundle_dir() { return dir() / "bundle"; }

  // A copy of the fixture bundle with some files replaced and bundle.json's settings edited.
  stdfs::path variant(const std::function<void(Json&)>& edit,
                      const std::vector<std::pair<std::string, std::string>>& files = {}) {
    auto folder = scratch_.path() / fmt::format("v{}", ++variants_);
    stdfs::copy(bundle_dir(), folder, stdfs::copy_options::recursive);
    auto meta = json::parse(fs::read_file(folder / "bundle.json").value()).value();
    edit(meta["metadata"]);
    EXPECT_TRUE(fs::write_file_atomic(folder / "bundle.json", json::write(meta)));
    for (const auto& [to, from] : files) {
      if (from.empty()) stdfs::remove(folder / to);
      else stdfs::copy_file(dir() / "variants" / from, folder / to, stdfs::copy_options::overwrite_existing);
    }
    return folder;
  }

  static FloatArray voice() {
    auto npy = read_npy_f32(fs::read_file(dir() / "voice.npy").value()).value();
    return {{1, 5, 8}, npy.data};
  }

  Result<std::vector<float>> speak(const stdfs::path& folder, std::string_view text, uint64_t seed = 7) {
    auto bundle = load_voice_bundle(folder, 1);
    if (!bundle) return std::unexpected(bundle.error());
    auto conditioning = prepend_bos_before_voice(bundle->bos_before_voice, voice());
    if (!conditioning) return std::unexpected(conditioning.error());
    return fr_generate(*bundle, *conditioning, text, seed);
  }

  static inline pellakin::testing::TempDir* fixtures_ = nullptr;
  pellakin::testing::TempDir scratch_;
  int variants_ = 0;
};

TEST_F(VoiceBundleFixture, LoadsTheBundleAndResolvesItsOutputs) {
  auto b = load_voice_bundle(bundle_dir(), 2);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->meta.sample_rate, 24000u);
  EXPECT_FLOAT_EQ(b->meta.frame_rate, 12.5f);
  EXPECT_EQ(b->main_conditioning_output, "conditioning");
  EXPECT_EQ(b->main_eos_output, "eos");
  EXPECT_EQ(b->main_state_outputs, (std::vector<std::string>{"out_acc", "out_step", "out_flag"}));
  EXPECT_EQ(b->mimi_state_outputs, (std::vector<std::string>{"out_runs"}));
  EXPECT_EQ(b->flow_output, "velocity");
  EXPECT_EQ(b->mimi_audio_output, "audio");
  EXPECT_EQ(b->conditioner_output, "embeddings");
  ASSERT_TRUE(b->bos_before_voice);
  EXPECT_EQ(b->bos_before_voice->shape, (std::vector<int64_t>{1, 2, 8}));
  auto joined = prepend_bos_before_voice(b->bos_before_voice, voice());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->shape, (std::vector<int64_t>{1, 7, 8}));
  EXPECT_EQ(joined->data.size(), 56u);
  EXPECT_EQ(joined->data[16], voice().data[0]);
  // Settings at the top level and in the thirteen-value array form read the same.
  auto meta = json::parse(fs::read_file(bundle_dir() / "bundle.json").value()).value()["metadata"];
  auto top = read_voice_bundle_meta(meta);
  Json array = Json::array();
  for (auto& [key, value] : meta.items()) array.push_back(value);
  auto from_array = read_voice_bundle_meta(array);
  ASSERT_TRUE(top && from_array) << from_array.error();
  EXPECT_EQ(from_array->flow_lm_state_manifest[2].fill, "ones");
  EXPECT_EQ(from_array->mimi_state_manifest[0].output_name, "out_runs");
}

TEST_F(VoiceBundleFixture, RefusesBundlesThatDoNotFit) {
  using Edit = std::function<void(Json&)>;
  const struct {
    Edit edit;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  } cases[] = {
      {[](Json& m) { m["sample_rate"] = 24000.0; }, {},
       "voice settings unreadable: invalid type: floating point `24000.0`, expected u32"},
      {[](Json& m) { m.erase("sample_rate"); }, {}, "voice settings unreadable: missing field `sample_rate`"},
      {[](Json& m) { m["latent_dim"] = -4; }, {}, "voice settings unreadable: invalid value: integer `-4`, expected u64"},
      {[](Json& m) { m["tokenizer_file"] = "a..b.model"; }, {}, "voice settings unreadable"},
      {[](Json& m) { m["tokenizer_file"] = "sub/x.model"; }, {}, "voice settings unreadable"},
      {[](Json& m) { m["tokenizer_file"] = "none.model"; }, {}, "could not read the tokenizer: No such file or directory"},
      {[](Json& m) { m["flow_lm_state_manifest"][0]["output_name"] = "out_step"; }, {}, "voice files do not match"},
      {[](Json& m) { m["mimi_state_manifest"][0]["index"] = 1; }, {}, "voice files do not match"},
      {[](Json&) {}, {{"bos_before_voice.npy", ""}}, "No such file or directory"},
      {[](Json&) {}, {{"flow_lm_main_int8.onnx", "main_one_output.onnx"}}, "voice files do not match"},
  };
  for (const auto& c : cases) {
    auto b = load_voice_bundle(variant(c.edit, c.files), 1);
    ASSERT_FALSE(b) << c.error;
    EXPECT_EQ(b.error(), c.error);
  }
  auto missing = variant([](Json&) {}, {{"mimi_decoder_int8.onnx", ""}});
  EXPECT_EQ(load_voice_bundle(missing, 1).error(),
            fmt::format("voice model failed to open: File at `{}` does not exist", (missing / "mimi_decoder_int8.onnx").string()));
  // Without the BOS setting its file is not looked at.
  auto no_bos = variant([](Json& m) { m["insert_bos_before_voice"] = false; }, {{"bos_before_voice.npy", ""}});
  EXPECT_TRUE(load_voice_bundle(no_bos, 1));

  fs::write_file_atomic(missing / "bundle.json", R"({"metadata": {"sample_rate": 1, "sample_rate": 2}})");
  EXPECT_EQ(load_voice_bundle(missing, 1).error(), "voice settings unreadable: duplicate field `sample_rate`");
  fs::write_file_atomic(missing / "bundle.json", R"({"sample_rate": 1e3})");
  EXPECT_EQ(load_voice_bundle(missing, 1).error(),
            "voice settings unreadable: invalid type: floating point `1000.0`, expected u32");
  stdfs::remove(missing / "bundle.json");
  EXPECT_EQ(load_voice_bundle(missing, 1).error(), "voice settings missing: No such file or directory");
}

// Samples per frame in the fixture decoder: its run number, then the frame's latent.
constexpr std::size_t kFrameSamples = 5;

TEST_F(VoiceBundleFixture, FramesEndAfterEosAndDecodeInPiecesOfFifteen) {
  const auto frames_with = [&](const char* main, Json after) -> std::vector<float> {
    auto folder = variant([&](Json& m) { m["model_recommended_frames_after_eos"] = after; },
                          {{"flow_lm_main_int8.onnx", main}});
    auto samples = speak(folder, "Bonjour à tous, et bienvenue dans cette vidéo.");
    EXPECT_TRUE(samples) << samples.error();
    return samples.value_or(std::vector<float>{});
  };
  EXPECT_EQ(frames_with("main_eos10.onnx", 3).size(), 13 * kFrameSamples);
  EXPECT_EQ(frames_with("main_eos10.onnx", 0).size(), 10 * kFrameSamples);
  auto sixteen = frames_with("main_eos10.onnx", 6);
  ASSERT_EQ(sixteen.size(), 16 * kFrameSamples);
  for (std::size_t frame = 0; frame < 16; ++frame) EXPECT_EQ(sixteen[frame * kFrameSamples], frame < 15 ? 1.0f : 2.0f);

  // Without EOS a chunk runs its whole budget: ceil(12.5 × (tokens / 3 + 2)).
  auto b = load_voice_bundle(bundle_dir(), 1).value();
  const std::string text = "Il fait beau aujourd'hui à Paris, n'est-ce pas ?";
  auto tokens = spm_tokenize(b.tokenizer, normalize_tts_text(text, true, true).text).size();
  auto budget = static_cast<std::size_t>(std::ceil(12.5 * (static_cast<double>(tokens) / 3.0 + 2.0)));
  for (const char* main : {"main_no_eos.onnx", "main_empty_eos.onnx"}) {
    auto all = speak(variant([](Json&) {}, {{"flow_lm_main_int8.onnx", main}}), text);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->size(), budget * kFrameSamples) << main << ", " << tokens << " tokens";
  }

  // The bundle's own guess: fewer than five words give 3 + 2 frames after EOS at step 4.
  auto short_text = speak(bundle_dir(), "Bonjour");
  ASSERT_TRUE(short_text) << short_text.error();
  EXPECT_EQ(short_text->size(), 9 * kFrameSamples);
  auto zero_rate = speak(variant([](Json& m) { m["frame_rate"] = 0; }), "Bonjour");
  EXPECT_TRUE(zero_rate && zero_rate->empty());
}

TEST_F(VoiceBundleFixture, GenerationFailuresEndTheCall) {
  EXPECT_EQ(speak(variant([](Json&) {}, {{"flow_lm_flow_int8.onnx", "flow_wide.onnx"}}), "Bonjour").error(),
            "voice model gave a wrong size");
  EXPECT_EQ(speak(variant([](Json& m) { m["flow_lm_state_manifest"][1]["dtype"] = "float16"; }), "Bonjour").error(),
            "voice state type float16 is not supported");
  EXPECT_EQ(speak(variant([](Json& m) { m["mimi_state_manifest"][0]["shape"] = Json::array({-1}); }), "Bonjour").error(),
            "bad shape");
  EXPECT_EQ(speak(bundle_dir(), " \n ").error(), "there is nothing to say");
}

TEST_F(VoiceBundleFixture, TokenizerAgreesWithSentencePieceAndRefusesCollapsingModels) {
  const std::vector<std::string> sentences = {
      "Bonjour à tous, et bienvenue dans cette vidéo.",
      "Cliquez ensuite sur le bouton en haut à droite.",
      "La fenêtre s'ouvre ; choisissez un dossier : le vôtre.",
      "Ça marche très bien, même avec des accents œuvrés !",
      "Deux  espaces et un onglet\tici, 42 fois.",
      "Un emoji \xF0\x9F\x99\x82 au milieu.",
  };
  Json input = sentences;
  process::Command python("/usr/bin/python3");
  python.arg("-c").arg(
      "import json, sys, sentencepiece as spm\n"
      "sp = spm.SentencePieceProcessor(model_file=sys.argv[1])\n"
      "print(json.dumps([sp.encode(t) for t in json.load(sys.stdin)]))\n");
  python.arg((bundle_dir() / "tokenizer.model").string());
  process::RunOptions options;
  options.input = json::write(input);
  auto ran = process::run(std::move(python), options);
  ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error());
  auto expected = json::parse(ran->out).value();
  auto model = load_tokenizer_model(fs::read_file(bundle_dir() / "tokenizer.model").value()).value();
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    EXPECT_EQ(Json(spm_tokenize(model, sentences[i])), expected[i]) << sentences[i];
    EXPECT_EQ(spm_decode(model, spm_tokenize(model, sentences[i])), sentences[i]);
  }
  EXPECT_EQ(load_tokenizer_model(fs::read_file(dir() / "tokenizers" / "collapsing.model").value()).error(),
            "tokenizer space settings are not supported");
}

struct ToolRun {
  int code = -1;
  std::string err;
};

ToolRun voice_tool(const std::vector<std::string>& args, const stdfs::path& libs = kRuntimeDir) {
  const char* bin = std::getenv("CORVESSA_TEST_BIN_DIR");
  process::Command tool(stdfs::path(bin ? bin : ".") / "corvessa-voice-tool");
  tool.args(args).env("CORVESSA_SPEECH_LIBS", libs.string());
  auto r = process::run(std::move(tool));
  if (!r) return {-1, r.error()};
  return {r->status.code, r->err};
}

TEST_F(VoiceBundleFixture, ToolSpeaksTheSameClipForTheSameSeed) {
  const auto clip = [&](const std::string& name, const std::string& seed) {
    auto out = scratch_.path() / name;
    auto r = voice_tool({"fr-generate", "--bundle", bundle_dir().string(), "--voice", (dir() / "voice.npy").string(),
                         "--seed", seed, "--text", "Bonjour à tous. Merci de votre attention.", "--out", out.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    return fs::read_file(out).value_or("");
  };
  const std::string first = clip("a.wav", "7"), again = clip("b.wav", "7"), other = clip("c.wav", "8");
  ASSERT_GT(first.size(), 44u);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_EQ(first.size(), other.size());
  EXPECT_EQ(first.substr(0, 4), "RIFF");
  EXPECT_EQ(first.substr(20, 4), std::string("\x01\x00\x01\x00", 4));  // PCM, one channel
  EXPECT_EQ(first.substr(24, 4), std::string("\xC0\x5D\x00\x00", 4));  // 24000 Hz
  EXPECT_EQ(first.substr(34, 2), std::string("\x10\x00", 2));          // 16 bits

  auto out = scratch_.path() / "never.wav";
  auto bad = voice_tool({"fr-generate", "--bundle", bundle_dir().string(), "--voice", (dir() / "big_endian.npy").string(),
                         "--seed", "1", "--text", "Bonjour", "--out", out.string()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "voice file is not a float array\n");
  EXPECT_FALSE(stdfs::exists(out));
  // The runtime's loading failure is the text of every opening, without a prefix.
  auto no_runtime = voice_tool({"load-bundle", bundle_dir().string()}, scratch_.path() / "none");
  EXPECT_EQ(no_runtime.code, 1);
  EXPECT_EQ(no_runtime.err.rfind("voice model failed", 0), std::string::npos) << no_runtime.err;
  EXPECT_NE(no_runtime.err.find("libonnxruntime.so"), std::string::npos) << no_runtime.err;
}

TEST(WavClip, ClampsAndRoundsSamples) {
  const float samples[] = {0.0f, 1.0f, 2.0f, -1.0f, -3.0f, NAN, 0.5f, -0.5f};
  std::string wav = encode_wav_clip(samples, 16000);
  ASSERT_EQ(wav.size(), 44u + 16);
  EXPECT_EQ(wav.substr(4, 4), std::string("\x34\x00\x00\x00", 4));
  EXPECT_EQ(wav.substr(28, 4), std::string("\x00\x7D\x00\x00", 4));  // 32000 bytes a second
  std::vector<int16_t> got;
  for (std::size_t i = 44; i < wav.size(); i += 2)
    got.push_back(static_cast<int16_t>(uint8_t(wav[i]) | (uint8_t(wav[i + 1]) << 8)));
  EXPECT_EQ(got, (std::vector<int16_t>{0, 32767, 32767, -32767, -32767, 0, 16384, -16384}));
}

}  // namespace
}  // namespace pellakin::desktop::voice::clone
