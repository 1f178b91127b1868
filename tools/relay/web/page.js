// The page a share link opens. The link is ".../s/<id>#<secret>": the secret never leaves the browser
// (browsers do not send the fragment). From it the page derives the share's keys with Web Crypto,
// opens the sealed list of files that the relay hands out, and downloads each file chunk by chunk,
// opening every chunk and checking it against the list before a byte of it is saved.
//
// Saving: where the browser runs service workers, a download is a stream that the browser's own
// download manager writes to disk as the chunks are opened (sw.js); a download that fails is failed
// in the browser too, never completed: chromium then removes what it wrote, firefox keeps it as a
// failed download (an empty file under the name and a ".part" file beside it), which the page cannot
// remove. Elsewhere a download is assembled in memory, up to kMemoryLimit bytes, and offered as a whole
// once every chunk has opened.
"use strict";

// Names from the sender, made fit to show and to save. Every file of a share gets a path (its folder
// and name) that no other file of it has, also where case or the form of an accent is all that tells
// two apart: the file systems most recipients use take such names for one, and extracting the zip
// would then leave one file where the sender had two.
const zuvoNames = (() => {
  // Direction and other invisible format controls: they change how a name reads without showing
  // themselves ("invoice", U+202E, "txt.exe" shows as "invoiceexe.txt"), so they are removed.
  const kInvisible = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
  // Control characters and separators, which would place a saved file elsewhere, become "_".
  const kInName = /[\u0000-\u001f\u007f/\\]/g;
  const kInFolder = /[\u0000-\u001f\u007f\\]/g;
  const kFolderDepth = 16;

  const part = (text, unsafe) => text.replace(kInvisible, "").replace(unsafe, "_").trim();
  const usable = (p) => p !== "" && p !== "." && p !== "..";

  function name(text) {
    const clean = part(text, kInName);
    return usable(clean) ? clean : "file";
  }

  function folder(path) {
    return path
      .split("/")
      .map((p) => part(p, kInFolder))
      .filter(usable)
      .slice(0, kFolderDepth)
      .join("/");
  }

  // A text shown as a name (the sender's): without the invisible controls, and trimmed.
  function text(t) {
    return t.replace(kInvisible, "").trim();
  }

  // The form under which two paths are the same file on disk: neither case nor how an accent is
  // composed tells them apart.
  const key = (path) => path.normalize("NFC").toLowerCase();
  const join = (f, n) => (f ? f + "/" + n : n);

  // The n-th name of a duplicate, numbered before its extension as a browser numbers a second
  // download of one name: "report (2).txt"; a name whose only dot leads it has no extension.
  function numbered(n, count) {
    const dot = n.lastIndexOf(".");
    const at = dot > 0 ? dot : n.length;
    return n.slice(0, at) + " (" + count + ")" + n.slice(at);
  }

  // The names under which `files` ([{folder, name}], already cleaned) are shown and saved. A file keeps
  // its name unless an earlier file has its path, or a folder does (files are never saved where a
  // folder has to be); a file that cannot keep its name gets the first number, from 2, that gives a
  // path no file and no folder has.
  function unique(files) {
    const taken = new Set();
    for (const f of files) {
      const parts = f.folder ? f.folder.split("/") : [];
      for (let depth = 1; depth <= parts.length; depth++) taken.add(key(parts.slice(0, depth).join("/")));
    }
    const keeps = files.map((f) => {
      const k = key(join(f.folder, f.name));
      if (taken.has(k)) return false;
      taken.add(k);
      return true;
    });
    return files.map((f, index) => {
      if (keeps[index]) return f.name;
      for (let count = 2; ; count++) {
        const candidate = numbered(f.name, count);
        const k = key(join(f.folder, candidate));
        if (!taken.has(k)) {
          taken.add(k);
          return candidate;
        }
      }
    });
  }

  return { name, folder, text, unique };
})();

(() => {
  const kChunkLimit = 4194304;
  const kTag = 16;
  const kAhead = 4; // chunks fetched and opened ahead of the one being saved
  const kMemoryLimit = 500 * 1000 * 1000;
  const kSalt = "tamz/pelko/r9";

  const TEXT = {
    incomplete: "This link is incomplete. Copy the whole link from the message and open it again.",
    unopenable: "This link cannot be opened. Ask the sender for a new one.",
    gone: "That link is gone. It expired or was deleted.",
    damaged:
      "Part of this download does not open, so the download was stopped. Try again, or ask the sender for a " +
      "new link.",
    network: "Could not reach the zuvo server. Check the connection and try again.",
    server: "The zuvo server had a problem. Try again.",
    browser: "This browser cannot open the link. Open it in an up-to-date browser.",
    // Browsers open encrypted files only for pages from a secure (https) address or this machine.
    insecure:
      "This link must be opened over https, and this one starts with http. Ask the sender for a link " +
      "that starts with https: their zuvo server needs a secure address.",
    cancelled: "The download was cancelled.",
    stalled: "The download stopped before it was complete. Try again.",
    memoryNotice:
      "This browser keeps a download in memory before saving it, so it can save up to " +
      formatBytes(kMemoryLimit) +
      " at a time from this page.",
    fileTooLarge:
      "This file is larger than the " +
      formatBytes(kMemoryLimit) +
      " this browser can save from a link. Open the link in another browser to download it.",
    allTooLarge:
      "These files add up to more than the " +
      formatBytes(kMemoryLimit) +
      " this browser can save at once. Download them one by one.",
  };

  // A failure the person reads.
  class Stop extends Error {
    constructor(text) {
      super(text);
      this.text = text;
    }
  }

  const $ = (id) => document.getElementById(id);
  const utf8 = new TextEncoder();

  let share = null; // {idText, id, keys, from, note, chunk, files, expires}
  let streaming = null; // the service worker that streams downloads, when there is one
  let busy = false;

  // ---- Link, keys and sealed forms ----

  function b64urlEncode(bytes) {
    let bin = "";
    for (const b of bytes) bin += String.fromCharCode(b);
    return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  // The bytes of a canonical unpadded base64url text of exactly `length` bytes, or null.
  function b64urlExact(text, length) {
    if (!/^[A-Za-z0-9_-]+$/.test(text)) return null;
    let bin;
    try {
      bin = atob(text.replace(/-/g, "+").replace(/_/g, "/") + "=".repeat((4 - (text.length % 4)) % 4));
    } catch {
      return null;
    }
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    if (bytes.length !== length || b64urlEncode(bytes) !== text) return null;
    return bytes;
  }

  function b64Decode(text) {
    const bin = atob(text);
    return Uint8Array.from(bin, (c) => c.charCodeAt(0));
  }

  function concat(...parts) {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  function u32(value) {
    const b = new Uint8Array(4);
    new DataView(b.buffer).setUint32(0, value);
    return b;
  }

  async function deriveKeys(secret) {
    const base = await crypto.subtle.importKey("raw", secret, "HKDF", false, ["deriveKey"]);
    const key = (info) =>
      crypto.subtle.deriveKey(
        { name: "HKDF", hash: "SHA-256", salt: utf8.encode(kSalt), info: utf8.encode(info) },
        base,
        { name: "AES-GCM", length: 256 },
        false,
        ["decrypt"],
      );
    return { manifest: await key("meta"), data: await key("data") };
  }

  // Nonce (12 bytes) first, then ciphertext and tag.
  async function openManifest(sealed) {
    if (sealed.length < 12 + kTag) return null;
    try {
      const plain = await crypto.subtle.decrypt(
        {
          name: "AES-GCM",
          iv: sealed.subarray(0, 12),
          additionalData: concat(utf8.encode("zuvo/share/meta"), share.id),
        },
        share.keys.manifest,
        sealed.subarray(12),
      );
      return JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(plain));
    } catch {
      return null;
    }
  }

  // The plaintext of one chunk: ciphertext and tag, nonce and associated data from its place.
  async function openChunk(file, index, sealed) {
    const last = index === file.chunks - 1;
    const plainSize = last ? file.size - share.chunk * (file.chunks - 1) : share.chunk;
    if (sealed.byteLength !== plainSize + kTag) throw new Stop(TEXT.damaged);
    const place = concat(u32(file.index), u32(index));
    try {
      return await crypto.subtle.decrypt(
        {
          name: "AES-GCM",
          iv: concat(place, new Uint8Array(4)),
          additionalData: concat(utf8.encode("zuvo/share/data"), share.id, place, Uint8Array.of(last ? 1 : 0)),
        },
        share.keys.data,
        sealed,
      );
    } catch {
      throw new Stop(TEXT.damaged);
    }
  }

  // The list the sender sealed, checked against the chunk counts the relay stored; null when any of
  // it does not hold together.
  function readManifest(m, counts) {
    if (!m || typeof m !== "object" || Array.isArray(m) || m.v !== 1) return null;
    if (!Number.isSafeInteger(m.chunk) || m.chunk < 1 || m.chunk > kChunkLimit) return null;
    if (!Array.isArray(m.files) || m.files.length < 1 || m.files.length > 500) return null;
    if (!Array.isArray(counts) || counts.length !== m.files.length) return null;
    const files = [];
    for (const [index, f] of m.files.entries()) {
      if (!f || typeof f !== "object" || typeof f.name !== "string") return null;
      if (!Number.isSafeInteger(f.size) || f.size < 0) return null;
      const chunks = Math.max(1, Math.ceil(f.size / m.chunk));
      if (counts[index] !== chunks) return null;
      files.push({
        index,
        name: zuvoNames.name(f.name),
        folder: typeof f.path === "string" ? zuvoNames.folder(f.path) : "",
        size: f.size,
        chunks,
      });
    }
    zuvoNames.unique(files).forEach((name, index) => (files[index].name = name));
    return {
      from: typeof m.from === "string" ? zuvoNames.text(m.from) : "",
      note: typeof m.note === "string" ? m.note.trim() : "",
      chunk: m.chunk,
      files,
    };
  }

  // ---- Requests ----

  async function get(path) {
    let res;
    try {
      res = await fetch(path, { cache: "no-store", credentials: "omit", referrerPolicy: "no-referrer" });
    } catch {
      throw new Stop(TEXT.network);
    }
    if (res.status === 404) throw new Stop(TEXT.gone);
    if (!res.ok) throw new Stop(TEXT.server);
    return res;
  }

  async function fetchChunk(file, index) {
    const res = await get(share.idText + "/" + file.index + "/" + index);
    let sealed;
    try {
      sealed = await res.arrayBuffer();
    } catch {
      throw new Stop(TEXT.network);
    }
    return openChunk(file, index, sealed);
  }

  // Every chunk of a file, opened, in order; `save` takes each before the next is handed over, while
  // the following ones are already on their way.
  async function eachChunk(file, save) {
    const waiting = [];
    let next = 0;
    const fill = () => {
      while (waiting.length < kAhead && next < file.chunks) {
        const p = fetchChunk(file, next++);
        p.catch(() => {}); // read below, in order
        waiting.push(p);
      }
    };
    fill();
    for (let i = 0; i < file.chunks; i++) {
      const plain = await waiting.shift();
      fill();
      await save(new Uint8Array(plain));
    }
  }

  // ---- Saving ----

  function randomToken() {
    return b64urlEncode(crypto.getRandomValues(new Uint8Array(18)));
  }

  // The worker's scope holds only the download addresses, so the page and its own requests (the list,
  // every chunk) go straight to the relay without passing through it.
  async function setUpStreaming() {
    if (!("serviceWorker" in navigator) || typeof ReadableStream !== "function") return null;
    try {
      const registration = await navigator.serviceWorker.register("download/sw.js", { scope: "download/" });
      const worker = registration.installing || registration.waiting;
      if (worker && !registration.active) {
        await new Promise((resolve) => {
          worker.addEventListener("statechange", () => {
            if (worker.state === "activated" || worker.state === "redundant") resolve();
          });
          setTimeout(resolve, 10000);
        });
      }
      return registration.active ? registration : null;
    } catch {
      return null;
    }
  }

  // A download the browser writes to disk as it goes, fed through the service worker.
  async function openStream(name, size) {
    const worker = streaming.active;
    if (!worker) throw new Stop(TEXT.browser);
    const channel = new MessageChannel();
    const port = channel.port1;
    let credit = 0;
    let cancelled = false;
    let wake = null;
    let readied = null;
    const ready = new Promise((resolve) => (readied = resolve));
    port.onmessage = (e) => {
      const type = e.data && e.data.type;
      if (type === "ready") readied(true);
      else if (type === "pull") credit++;
      else if (type === "cancelled") cancelled = true;
      if (wake) {
        const w = wake;
        wake = null;
        w();
      }
    };
    const token = randomToken();
    worker.postMessage({ type: "download", token, name, size }, [channel.port2]);
    const answered = await Promise.race([ready, new Promise((r) => setTimeout(() => r(false), 10000))]);
    if (!answered) throw new Stop(TEXT.browser);
    const frame = document.createElement("iframe");
    frame.hidden = true;
    frame.src = "download/" + token;
    document.body.append(frame);
    // Messages through the port do not count as work of the worker: without an event now and then the
    // browser would stop an idle worker, and the stream with it, in the middle of a long download.
    const keepAlive = setInterval(() => worker.postMessage({ type: "ping" }), 5000);
    const finish = () => {
      clearInterval(keepAlive);
      setTimeout(() => frame.remove(), 60000);
    };
    return {
      async write(bytes) {
        // The browser takes nothing for two minutes: its side of the stream is gone.
        const since = performance.now();
        while (credit === 0 && !cancelled) {
          if (performance.now() - since > 120000) throw new Stop(TEXT.stalled);
          await new Promise((r) => {
            wake = r;
            setTimeout(r, 5000);
          });
        }
        if (cancelled) throw new Stop(TEXT.cancelled);
        credit--;
        const whole = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
        const buf = whole ? bytes.buffer : bytes.slice().buffer;
        port.postMessage({ type: "data", buf }, [buf]);
      },
      async close() {
        port.postMessage({ type: "end" });
        finish();
      },
      abort() {
        port.postMessage({ type: "abort" });
        finish();
      },
    };
  }

  // A download held in memory and offered only once it is whole.
  function openMemory(name) {
    let parts = [];
    return {
      async write(bytes) {
        parts.push(bytes);
      },
      async close() {
        const url = URL.createObjectURL(new Blob(parts, { type: "application/octet-stream" }));
        parts = [];
        const a = document.createElement("a");
        a.href = url;
        a.download = name;
        a.hidden = true;
        document.body.append(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(url), 60000);
      },
      abort() {
        parts = [];
      },
    };
  }

  async function openSave(name, size, tooLarge) {
    if (streaming) return openStream(name, size);
    if (size > kMemoryLimit) throw new Stop(tooLarge);
    return openMemory(name);
  }

  // ---- Zip (zip.js) ----

  function entryName(file) {
    return utf8.encode(file.folder ? file.folder + "/" + file.name : file.name);
  }

  // The zip is named after the folder every file sits in, when there is one.
  function zipName(files) {
    const top = files[0].folder.split("/")[0];
    const shared = top && files.every((f) => f.folder.split("/")[0] === top);
    return (shared ? top : "files") + ".zip";
  }

  // ---- Screen ----

  function formatBytes(bytes) {
    if (bytes < 1000) return bytes + " B";
    const units = ["KB", "MB", "GB", "TB"];
    let unit = 0;
    let value = bytes / 1000;
    while (value >= 1000 && unit < units.length - 1) {
      value /= 1000;
      unit++;
    }
    const whole = Math.round(value);
    const text = value < 100 && Math.abs(value - whole) >= 0.05 ? value.toFixed(1) : String(whole);
    return text + " " + units[unit];
  }

  function fileCount(n) {
    return n === 1 ? "1 file" : n + " files";
  }

  function showProblem(text) {
    $("opening").hidden = true;
    $("problem-text").textContent = text;
    $("problem").hidden = false;
  }

  function showNotice(text) {
    $("notice-text").textContent = text;
    $("notice").hidden = false;
  }

  function setEnabled(enabled) {
    for (const b of document.querySelectorAll("button")) b.disabled = !enabled;
  }

  function render() {
    const total = share.files.reduce((n, f) => n + f.size, 0);
    $("title").textContent = (share.from || "Someone") + " sent you " + fileCount(share.files.length);
    if (share.note) {
      $("note").textContent = share.note;
      $("note").hidden = false;
    }
    $("summary").textContent = fileCount(share.files.length) + ", " + formatBytes(total);
    const expires = new Date(share.expires);
    $("expiry").textContent =
      "Expires " + expires.toLocaleDateString(undefined, { day: "numeric", month: "long", year: "numeric" }) + ".";
    const list = $("files");
    for (const file of share.files) {
      const li = document.createElement("li");
      li.id = "file-" + file.index;
      const what = document.createElement("div");
      what.className = "what";
      const name = document.createElement("div");
      name.className = "name";
      name.textContent = file.name;
      name.title = file.name;
      what.append(name);
      if (file.folder) {
        const where = document.createElement("div");
        where.className = "where";
        where.textContent = file.folder;
        what.append(where);
      }
      const size = document.createElement("span");
      size.className = "size";
      size.textContent = formatBytes(file.size);
      const state = document.createElement("span");
      state.className = "state";
      const button = document.createElement("button");
      button.type = "button";
      button.className = "text";
      button.textContent = "Download";
      button.addEventListener("click", () => downloadOne(file));
      li.append(what, size, state, button);
      list.append(li);
    }
    const all = $("download-all");
    all.hidden = share.files.length < 2;
    all.addEventListener("click", () => downloadAll());
    $("opening").hidden = true;
    $("share").hidden = false;
  }

  // Progress of one download, drawn at most every 100 ms.
  function progress(title, total) {
    let done = 0;
    let drawn = 0;
    const draw = () => {
      $("progress-fill").style.width = (total > 0 ? (100 * done) / total : 100).toFixed(1) + "%";
      $("progress-text").textContent = formatBytes(done) + " of " + formatBytes(total);
    };
    $("progress-title").textContent = title;
    $("progress").hidden = false;
    draw();
    return {
      add(n) {
        done += n;
        const now = performance.now();
        if (now - drawn >= 100 || done === total) {
          drawn = now;
          draw();
        }
      },
      finish(text) {
        done = total;
        draw();
        $("progress-title").textContent = text;
      },
      hide() {
        $("progress").hidden = true;
      },
    };
  }

  // Runs one download: `work` gets the progress and `opening`, which starts saving under a name and
  // size while the first chunks are already being fetched, and gives the saving back when it is ready.
  async function run(title, total, work) {
    if (busy) return;
    busy = true;
    setEnabled(false);
    $("problem").hidden = true;
    const bar = progress(title, total);
    const started = [];
    const opening = (name, size, tooLarge) => {
      const p = openSave(name, size, tooLarge);
      p.catch(() => {}); // read by the work
      started.push(p);
      return p;
    };
    try {
      await work(bar, opening);
      bar.finish("Downloaded");
    } catch (e) {
      // A saving begun (or still beginning) is failed, so that the browser never takes it for a whole file.
      for (const p of started) p.then((sink) => sink.abort(), () => {});
      bar.hide();
      showProblem(e instanceof Stop ? e.text : TEXT.server);
      if (!(e instanceof Stop)) console.error(e);
    } finally {
      busy = false;
      setEnabled(true);
    }
  }

  function downloadOne(file) {
    const state = document.querySelector("#file-" + file.index + " .state");
    state.textContent = "";
    return run("Downloading " + file.name, file.size, async (bar, opening) => {
      const saving = opening(file.name, file.size, TEXT.fileTooLarge);
      await eachChunk(file, async (plain) => {
        const n = plain.length;
        await (await saving).write(plain);
        bar.add(n);
      });
      await (await saving).close();
      state.textContent = "Downloaded";
    });
  }

  function downloadAll() {
    const files = share.files;
    const total = files.reduce((n, f) => n + f.size, 0);
    return run("Downloading " + fileCount(files.length), total, async (bar, opening) => {
      const zip = zuvoZip.layout(files.map((f) => ({ name: entryName(f), size: f.size })));
      const sink = await opening(zipName(files), zip.size, TEXT.allTooLarge);
      await zuvoZip.write(zip, sink, (index, put) =>
        eachChunk(files[index], async (plain) => {
          const n = plain.length;
          await put(plain);
          bar.add(n);
        }),
      );
      await sink.close();
    });
  }

  async function start() {
    if (window.isSecureContext === false) throw new Stop(TEXT.insecure);
    if (!window.crypto || !crypto.subtle) throw new Stop(TEXT.browser);
    const idText = decodeURIComponent(location.pathname.split("/").pop());
    const id = b64urlExact(idText, 16);
    const secret = b64urlExact(location.hash.slice(1), 32);
    if (!id || !secret) throw new Stop(TEXT.incomplete);
    share = { idText, id, keys: await deriveKeys(secret) };
    const [res, registration] = await Promise.all([get(idText + "/meta"), setUpStreaming()]);
    streaming = registration;
    let info;
    try {
      info = await res.json();
    } catch {
      throw new Stop(TEXT.server);
    }
    let sealed;
    try {
      sealed = b64Decode(info.meta);
    } catch {
      throw new Stop(TEXT.unopenable);
    }
    const manifest = readManifest(await openManifest(sealed), info.chunks);
    if (!manifest) throw new Stop(TEXT.unopenable);
    Object.assign(share, manifest, { expires: info.expires });
    render();
    if (!streaming) {
      const total = share.files.reduce((n, f) => n + f.size, 0);
      if (total > kMemoryLimit) showNotice(TEXT.memoryNotice);
    }
    document.body.dataset.state = "ready";
  }

  // A link corrected in the address bar differs only after "#": open it as a new one.
  window.addEventListener("hashchange", () => location.reload());

  start().catch((e) => {
    showProblem(e instanceof Stop ? e.text : TEXT.unopenable);
    document.body.dataset.state = "failed";
  });
})();
