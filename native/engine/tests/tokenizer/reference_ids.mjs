// Runs a published tokenizer as a black box over the corpus and writes the
// ids it gives, for our tokenizer to match:
//   node reference_ids.mjs PACKAGE_DIR CORPUS.json OUT.json
// "plain": control tokens removed from the added tokens, so that their texts
// are plain text (what our tokenizer does by default); "special": the
// tokenizer as published (what ours does with parseSpecial).
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { TokenizerLoader } from "@lenml/tokenizers";

const [packageDir, corpusPath, outPath] = process.argv.slice(2);
const tokenizerJSON = JSON.parse(readFileSync(join(packageDir, "models", "tokenizer.json"), "utf8"));
const tokenizerConfig = JSON.parse(readFileSync(join(packageDir, "models", "tokenizer_config.json"), "utf8"));
const corpus = JSON.parse(readFileSync(corpusPath, "utf8"));

function load(json) {
  return TokenizerLoader.fromPreTrained({ tokenizerJSON: json, tokenizerConfig });
}

const published = load(tokenizerJSON);
const plain = load({ ...tokenizerJSON, added_tokens: tokenizerJSON.added_tokens.filter((t) => !t.special) });
const encode = (tok, text) => Array.from(tok.encode(text, { add_special_tokens: false }), Number);
const normalizesNFC = tokenizerJSON.normalizer?.type === "NFC";

writeFileSync(
  outPath,
  JSON.stringify(
    corpus.map((text) => ({
      text,
      plain: encode(plain, text),
      special: encode(published, text),
      decoded: normalizesNFC ? text.normalize("NFC") : text,
    })),
  ),
);
