#!/usr/bin/env python3
"""Builds the application's typefaces from the published Outfit web fonts.

The published files register under different family names per weight ("Outfit Medium",
"Outfit SemiBold"), so a toolkit asked for family "Outfit" at weight 500 draws some other face. This
renames the four weights into one family "Outfit" (Regular, Medium, SemiBold, Bold) and writes a
second family, "Outfit Tabular", whose digits are the font's own tabular forms: the toolkit has no
way to switch the tabular-figures feature on, so counters and countdowns use that family instead.

usage: build_fonts.py SOURCE_FILES_DIR OUTPUT_DIR
"""

import os
import sys

from fontTools.ttLib import TTFont

WEIGHTS = [(400, "Regular"), (500, "Medium"), (600, "SemiBold"), (700, "Bold")]
DIGITS = "0123456789"


def tabular_map(font):
    """Glyph name -> tabular glyph name, from the lookups of the 'tnum' feature."""
    mapping = {}
    gsub = font["GSUB"].table
    for record in gsub.FeatureList.FeatureRecord:
        if record.FeatureTag != "tnum":
            continue
        for index in record.Feature.LookupListIndex:
            lookup = gsub.LookupList.Lookup[index]
            for sub in lookup.SubTable:
                if lookup.LookupType == 7:  # extension
                    sub = sub.ExtSubTable
                mapping.update(getattr(sub, "mapping", {}) or {})
    return mapping


def rename(font, family, style, weight):
    full = f"{family} {style}"
    postscript = f"{family.replace(' ', '')}-{style}"
    names = font["name"]
    for record in list(names.names):
        if record.nameID in (1, 2, 3, 4, 6, 16, 17, 21, 22):
            names.removeNames(nameID=record.nameID)
    for name_id, text in ((1, family), (2, style), (3, f"zuvo;{postscript}"), (4, full), (6, postscript),
                          (16, family), (17, style)):
        names.setName(text, name_id, 3, 1, 0x409)
        names.setName(text, name_id, 1, 0, 0)
    os2 = font["OS/2"]
    os2.usWeightClass = weight
    # Regular bit for 400, bold bit for 700, neither for the weights between.
    os2.fsSelection &= ~((1 << 0) | (1 << 5) | (1 << 6))
    if weight == 400:
        os2.fsSelection |= 1 << 6
    elif weight == 700:
        os2.fsSelection |= 1 << 5
    font["head"].macStyle = 1 if weight == 700 else 0


def main(source, output):
    os.makedirs(output, exist_ok=True)
    for weight, style in WEIGHTS:
        path = os.path.join(source, f"outfit-latin-{weight}-normal.woff")
        for family, tabular in (("Outfit", False), ("Outfit Tabular", True)):
            font = TTFont(path)
            font.flavor = None
            if tabular:
                mapping = tabular_map(font)
                for table in font["cmap"].tables:
                    for char in DIGITS:
                        glyph = table.cmap.get(ord(char))
                        if glyph in mapping:
                            table.cmap[ord(char)] = mapping[glyph]
            rename(font, family, style, weight)
            font.save(os.path.join(output, f"{family.replace(' ', '')}-{style}.ttf"))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
