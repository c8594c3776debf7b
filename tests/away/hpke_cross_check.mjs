// Seals and opens with an independent HPKE implementation (@hpke/core), so the envelope tests can
// check that both ends of the wire agree. Every argument and result is hex.
//
//   node hpke_cross_check.mjs <path of @hpke/core's esm/mod.js> seal <recipient public> <sender private>
//        <sender public> <info> <plaintext> [<ephemeral private> <ephemeral public>]
//     prints the encapsulated key followed by the ciphertext
//   node hpke_cross_check.mjs <path> open <recipient private> <recipient public> <sender public> <info> <sealed>
//     prints the plaintext
import { webcrypto } from "node:crypto";
import { pathToFileURL } from "node:url";

// Node 18 has no global Web Crypto object, which the package expects.
globalThis.crypto ??= webcrypto;

const [modulePath, command, ...args] = process.argv.slice(2);
const { CipherSuite, DhkemP256HkdfSha256, HkdfSha256, Aes256Gcm } = await import(pathToFileURL(modulePath).href);
const suite = new CipherSuite({ kem: new DhkemP256HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes256Gcm() });

// A copy, because a Buffer may be a view into a larger shared pool.
const buffer = (hex) => Uint8Array.from(Buffer.from(hex, "hex")).buffer;
const hex = (bytes) => Buffer.from(bytes).toString("hex");
const publicKey = (hexKey) => suite.kem.importKey("raw", buffer(hexKey), true);
const keyPair = async (privateHex, publicHex) => ({
  privateKey: await suite.kem.importKey("raw", buffer(privateHex), false),
  publicKey: await publicKey(publicHex),
});

if (command === "seal") {
  const [recipientPublic, senderPrivate, senderPublic, info, plaintext, ephemeralPrivate, ephemeralPublic] = args;
  const sender = await suite.createSenderContext({
    recipientPublicKey: await publicKey(recipientPublic),
    senderKey: await keyPair(senderPrivate, senderPublic),
    info: buffer(info),
    ekm: ephemeralPrivate ? await keyPair(ephemeralPrivate, ephemeralPublic) : undefined,
  });
  const ciphertext = await sender.seal(buffer(plaintext));
  console.log(hex(sender.enc) + hex(ciphertext));
} else if (command === "open") {
  const [recipientPrivate, recipientPublic, senderPublic, info, sealed] = args;
  const bytes = Buffer.from(sealed, "hex");
  const recipient = await suite.createRecipientContext({
    recipientKey: await keyPair(recipientPrivate, recipientPublic),
    enc: Uint8Array.from(bytes.subarray(0, 65)).buffer,
    senderPublicKey: await publicKey(senderPublic),
    info: buffer(info),
  });
  console.log(hex(await recipient.open(Uint8Array.from(bytes.subarray(65)).buffer)));
} else {
  console.error(`unknown command ${command}`);
  process.exit(2);
}
