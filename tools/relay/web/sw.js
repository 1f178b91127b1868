// Streams a download to the browser's own download manager, so that a large file goes to disk as it
// is opened instead of being held in memory. Served from ".../s/download/", which is all it sees: the
// page announces a download with a message port; a hidden frame of the page then asks for
// ".../s/download/<token>", which this worker answers with a stream fed through that port, one opened
// chunk at a time, as fast as the browser writes them.
"use strict";

const announced = new Map(); // token -> {name, size, port}

self.addEventListener("install", () => self.skipWaiting());

self.addEventListener("message", (event) => {
  const d = event.data;
  const port = event.ports[0];
  if (!d || d.type !== "download" || !port || typeof d.token !== "string") return;
  announced.set(d.token, { name: String(d.name), size: d.size, port });
  port.postMessage({ type: "ready" });
});

self.addEventListener("fetch", (event) => {
  const m = new URL(event.request.url).pathname.match(/\/s\/download\/([A-Za-z0-9_-]{16,64})$/);
  if (!m) return; // everything else goes to the relay
  const entry = announced.get(m[1]);
  announced.delete(m[1]);
  if (!entry) {
    event.respondWith(new Response("", { status: 404 }));
    return;
  }
  event.respondWith(stream(entry));
});

function stream({ name, size, port }) {
  let arrived = null; // resolves the pull waiting for the next piece
  const body = new ReadableStream(
    {
      start(controller) {
        port.onmessage = (e) => {
          const d = e.data;
          if (d.type === "data") {
            controller.enqueue(new Uint8Array(d.buf));
          } else if (d.type === "end") {
            controller.close();
            port.close();
          } else if (d.type === "abort") {
            // Fails the download, so that it never passes for a whole file. (Closing the stream instead
            // would: firefox keeps what arrived as the complete file.) chromium removes what it wrote;
            // firefox keeps it as a failed download, an empty file under the name and a ".part" file.
            controller.error(new Error("aborted"));
            port.close();
          }
          if (arrived) {
            const wake = arrived;
            arrived = null;
            wake();
          }
        };
      },
      pull() {
        port.postMessage({ type: "pull" });
        return new Promise((resolve) => (arrived = resolve));
      },
      cancel() {
        port.postMessage({ type: "cancelled" });
        port.close();
      },
    },
    { highWaterMark: 4 },
  );
  const headers = {
    "Content-Type": "application/octet-stream",
    "Content-Disposition": disposition(name),
    "X-Content-Type-Options": "nosniff",
    "Cache-Control": "no-store",
  };
  if (Number.isSafeInteger(size) && size >= 0) headers["Content-Length"] = String(size);
  return new Response(body, { headers });
}

// The download's name in both forms browsers read: `filename` in plain ASCII (a character it cannot
// carry, a quote, a backslash or a per cent sign, which some browsers decode, becomes "_") and the whole
// name in `filename*`, UTF-8 with every byte outside the attribute characters percent-encoded.
// encodeURIComponent leaves ' ( ) * as they are, and a strict reader refuses such a value (and, with
// no `filename` to fall back on, saves under a name of its own).
function disposition(name) {
  const plain = name.replace(/[^\x20-\x7e]|["\\%]/g, "_");
  const encoded = encodeURIComponent(name).replace(/['()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());
  return 'attachment; filename="' + plain + "\"; filename*=UTF-8''" + encoded;
}
