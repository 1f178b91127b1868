// The zip that "Download all" saves: stored (not compressed), written as the files' bytes arrive, with
// UTF-8 names. Its whole layout (where each entry starts, which fields need the zip64 form, where the
// directory goes and how long the zip is) is fixed from the names and sizes before a byte is written, so
// the size announced to the browser is the size written, and nothing is read back from a buffer that was
// handed on. A size or offset at or above `limit` (4 GiB less one: the largest 32-bit field value is the
// zip64 marker) is written in zip64 fields; the rest of the zip keeps the 32-bit form every tool reads.
"use strict";

const zuvoZip = (() => {
  const kMarker = 0xffffffff;
  // A regular file, read and write for its owner and readable by others (-rw-r--r--): the external
  // attributes' high half on Unix. Left 0, unzip makes files nobody may read.
  const kFileMode = 0o100644;

  const crcTable = (() => {
    const t = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      t[n] = c >>> 0;
    }
    return t;
  })();

  function crc32(crc, bytes) {
    let c = ~crc;
    for (let i = 0; i < bytes.length; i++) c = crcTable[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return ~c >>> 0;
  }

  function dosTime(d) {
    const year = Math.min(Math.max(d.getFullYear(), 1980), 2107);
    return {
      time: (d.getHours() << 11) | (d.getMinutes() << 5) | (d.getSeconds() >> 1),
      date: ((year - 1980) << 9) | ((d.getMonth() + 1) << 5) | d.getDate(),
    };
  }

  // A record of `size` bytes, filled through a little-endian writer.
  function record(size, fill) {
    const bytes = new Uint8Array(size);
    const view = new DataView(bytes.buffer);
    let at = 0;
    const w = {
      u16(v) {
        view.setUint16(at, v, true);
        at += 2;
        return w;
      },
      u32(v) {
        view.setUint32(at, v, true);
        at += 4;
        return w;
      },
      u64(v) {
        view.setBigUint64(at, BigInt(v), true);
        at += 8;
        return w;
      },
      bytes(b) {
        bytes.set(b, at);
        at += b.length;
        return w;
      },
    };
    fill(w);
    if (at !== size) throw new Error("zip record of " + at + " bytes, " + size + " expected");
    return bytes;
  }

  // `entries`: [{name: Uint8Array (UTF-8), size}], in order. Every entry has a data descriptor (the
  // CRC is known only once its bytes have passed), so local headers carry neither CRC nor sizes.
  function layout(entries, limit = kMarker) {
    let at = 0;
    const placed = entries.map((e) => {
      const big = e.size >= limit; // sizes in zip64 fields, in the local header and the directory
      const far = at >= limit; // the local header's offset in a zip64 field of the directory
      const local = 30 + e.name.length + (big ? 20 : 0);
      const descriptor = big ? 24 : 16;
      const extra = (big ? 16 : 0) + (far ? 8 : 0);
      const central = 46 + e.name.length + (extra ? 4 + extra : 0);
      const p = { name: e.name, size: e.size, start: at, big, far, local, descriptor, central, extra };
      at += local + e.size + descriptor;
      return p;
    });
    const directoryAt = at;
    const directorySize = placed.reduce((n, p) => n + p.central, 0);
    // The end record's fields that do not fit hold the marker; the zip64 end record holds them all.
    const wide = { count: placed.length >= 0xffff, at: directoryAt >= limit, size: directorySize >= limit };
    const zip64End = wide.count || wide.at || wide.size;
    const size = directoryAt + directorySize + (zip64End ? 56 + 20 : 0) + 22;
    return { entries: placed, directoryAt, directorySize, wide, zip64End, size };
  }

  // Writes the zip laid out by `layout`: `data(index, put)` hands over the bytes of entry `index`, in
  // order, through `put` (which waits until the sink took them); `sink.write` may keep the buffer it is
  // given (a transfer to another thread detaches it), so nothing is read from one after it was written.
  async function write(zip, sink, data, when = new Date()) {
    const { time, date } = dosTime(when);
    const version = (p) => (p.big || p.far ? 45 : 20);
    // Made on Unix (the high byte 3): readers then take the names as the UTF-8 they are flagged as (made
    // on MS-DOS, Info-ZIP's unzip reads them as an old DOS code page) and the mode from the attributes.
    const madeBy = (v) => (3 << 8) | v;
    let offset = 0;
    const put = async (bytes) => {
      offset += bytes.length;
      await sink.write(bytes);
    };
    const crcs = [];
    for (const [index, p] of zip.entries.entries()) {
      if (offset !== p.start) throw new Error("zip entry " + index + " at " + offset + ", not " + p.start);
      await put(
        record(p.local, (w) => {
          w.u32(0x04034b50).u16(version(p)).u16(0x0808).u16(0).u16(time).u16(date);
          w.u32(0).u32(p.big ? kMarker : 0).u32(p.big ? kMarker : 0);
          w.u16(p.name.length).u16(p.big ? 20 : 0).bytes(p.name);
          if (p.big) w.u16(0x0001).u16(16).u64(0).u64(0);
        }),
      );
      let crc = 0;
      let written = 0;
      await data(index, async (bytes) => {
        crc = crc32(crc, bytes);
        written += bytes.length;
        await put(bytes);
      });
      if (written !== p.size) throw new Error("zip entry " + index + " has " + written + " bytes, not " + p.size);
      crcs.push(crc);
      await put(
        record(p.descriptor, (w) => {
          w.u32(0x08074b50).u32(crc);
          if (p.big) w.u64(p.size).u64(p.size);
          else w.u32(p.size).u32(p.size);
        }),
      );
    }
    const directory = zip.entries.map((p, index) =>
      record(p.central, (w) => {
        w.u32(0x02014b50).u16(madeBy(version(p))).u16(version(p)).u16(0x0808).u16(0).u16(time).u16(date);
        w.u32(crcs[index]).u32(p.big ? kMarker : p.size).u32(p.big ? kMarker : p.size);
        w.u16(p.name.length).u16(p.extra ? 4 + p.extra : 0).u16(0).u16(0).u16(0).u32(kFileMode * 0x10000);
        w.u32(p.far ? kMarker : p.start).bytes(p.name);
        if (p.extra) w.u16(0x0001).u16(p.extra);
        if (p.big) w.u64(p.size).u64(p.size);
        if (p.far) w.u64(p.start);
      }),
    );
    for (const d of directory) await put(d);
    const count = zip.entries.length;
    if (zip.zip64End) {
      const endAt = offset;
      await put(
        record(56, (w) => {
          w.u32(0x06064b50).u64(44).u16(madeBy(45)).u16(45).u32(0).u32(0);
          w.u64(count).u64(count).u64(zip.directorySize).u64(zip.directoryAt);
        }),
      );
      await put(record(20, (w) => w.u32(0x07064b50).u32(0).u64(endAt).u32(1)));
    }
    const { wide } = zip;
    await put(
      record(22, (w) => {
        w.u32(0x06054b50).u16(0).u16(0).u16(wide.count ? 0xffff : count).u16(wide.count ? 0xffff : count);
        w.u32(wide.size ? kMarker : zip.directorySize).u32(wide.at ? kMarker : zip.directoryAt).u16(0);
      }),
    );
    if (offset !== zip.size) throw new Error("zip of " + offset + " bytes, not " + zip.size);
  }

  return { layout, write, crc32 };
})();
