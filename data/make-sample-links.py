#!/usr/bin/env python3
"""Writes sample-links.txt: ed2k links to freely licensed works (open films, Linux images,
public-domain books and music). Hashes and sizes are generated, not those of the real files.

    python3 data/make-sample-links.py > data/sample-links.txt
"""
import hashlib
import urllib.parse

FILMS = [
    # (Latin title, Chinese title, year, minutes)
    ("Big.Buck.Bunny", "大雄兔", 2008, 10),
    ("Sintel", "辛特尔", 2010, 15),
    ("Tears.of.Steel", "钢铁之泪", 2012, 12),
    ("Elephants.Dream", "大象之梦", 2006, 11),
    ("Cosmos.Laundromat", "宇宙洗衣店", 2015, 12),
    ("Caminandes.Llamigos", "骆驼大冒险", 2016, 3),
    ("Spring", "春天", 2019, 8),
    ("Agent.327.Operation.Barbershop", "特工327", 2017, 4),
    ("Sprite.Fright", "精灵惊魂", 2021, 10),
    ("Coffee.Run", "咖啡快跑", 2020, 3),
    ("Charge", "冲锋", 2022, 4),
    ("Wing.It", "放手一搏", 2023, 4),
]
RESOLUTIONS = [("480p", 0.35), ("720P", 1.0), ("1080p", 2.2), ("2160p", 6.5)]
FORMATS = ["mkv", "mp4", "avi"]

DISTROS = [
    "debian-12.{v}.0-amd64-netinst.iso", "debian-12.{v}.0-amd64-DVD-1.iso", "debian-live-12.{v}.0-amd64-kde.iso",
    "ubuntu-22.04.{v}-desktop-amd64.iso", "ubuntu-22.04.{v}-live-server-amd64.iso",
    "Fedora-Workstation-Live-x86_64-3{v}-1.5.iso", "Fedora-Server-dvd-x86_64-3{v}-1.5.iso",
    "linuxmint-21.{v}-cinnamon-64bit.iso", "archlinux-2023.0{v}.01-x86_64.iso",
    "openSUSE-Leap-15.{v}-DVD-x86_64-Media.iso", "AlmaLinux-9.{v}-x86_64-dvd.iso",
]

BOOKS = [
    ("Pride and Prejudice - Jane Austen", "傲慢与偏见"), ("Moby Dick - Herman Melville", "白鲸"),
    ("Alice's Adventures in Wonderland - Lewis Carroll", "爱丽丝漫游奇境"),
    ("The Adventures of Sherlock Holmes - Arthur Conan Doyle", "福尔摩斯探案集"),
    ("Journey to the West (Xi You Ji)", "西游记"), ("Dream of the Red Chamber", "红楼梦"),
    ("Water Margin", "水浒传"), ("Romance of the Three Kingdoms", "三国演义"),
    ("The Analects of Confucius", "论语"), ("Tao Te Ching - Laozi", "道德经"),
    ("The Art of War - Sun Tzu", "孙子兵法"), ("Frankenstein - Mary Shelley", "弗兰肯斯坦"),
]
BOOK_FORMATS = ["epub", "txt", "pdf"]

MUSIC = [
    ("Beethoven - Symphony No. 5 (Musopen)", "贝多芬第五交响曲"),
    ("Bach - Open Goldberg Variations (Kimiko Ishizaka)", "巴赫哥德堡变奏曲"),
    ("Chopin - Nocturnes (Musopen)", "肖邦夜曲集"),
    ("Mozart - Eine kleine Nachtmusik (Musopen)", "莫扎特小夜曲"),
    ("Vivaldi - The Four Seasons (Musopen)", "维瓦尔第四季"),
    ("Tchaikovsky - Symphony No. 6 (Musopen)", "柴可夫斯基第六交响曲"),
]
MUSIC_FORMATS = [("flac", 300), ("mp3", 90), ("ogg", 70)]


def digest(name):
    return hashlib.md5(("qarn-sample:" + name).encode("utf-8")).hexdigest().upper()


def size_of(name, megabytes):
    jitter = int(digest(name)[:6], 16) % 100000
    return int(megabytes * 1024 * 1024) + jitter * 37 + 1


def link(name, megabytes, encode=False):
    shown = urllib.parse.quote(name, safe="") if encode else name.replace(" ", "%20")
    return "ed2k://|file|%s|%d|%s|/" % (shown, size_of(name, megabytes), digest(name))


def main():
    lines = [
        "# Sample link list for qarn-service, made by data/make-sample-links.py.",
        "# The hashes are generated (deterministic pseudo-random hex) and the sizes are made up: this is",
        "# sample data, not real files. Every title is a freely licensed work (open films, Linux images,",
        "# public-domain books and music).",
    ]
    n = 0
    for latin, chinese, year, minutes in FILMS:
        for res, factor in RESOLUTIONS:
            for fmt in FORMATS:
                mb = minutes * 40 * factor
                lines.append(link("%s.%d.%s.x264.%s" % (latin, year, res, fmt), mb))
                n += 1
            # Chinese titles, some raw and some percent-encoded as many link lists carry them.
            lines.append(link("好看的电影%s.%s.%s.mkv" % (res.upper(), chinese, latin.replace(".", "")), minutes * 40 * factor,
                              encode=(n % 2 == 0)))
            lines.append(link("开源动画电影%s[%s]%s.mp4" % (chinese, res.upper(), year), minutes * 38 * factor))
            n += 2
        lines.append(link("%s.%d.字幕.中英双语.srt" % (latin, year), 0.05))
    for pattern in DISTROS:
        for v in range(1, 6):
            name = pattern.format(v=v)
            lines.append(link(name, 650 if "netinst" in name else 3700 if "DVD" in name or "dvd" in name else 2300))
    for latin, chinese in BOOKS:
        for fmt in BOOK_FORMATS:
            lines.append(link("%s.%s" % (latin, fmt), 0.6 if fmt != "pdf" else 3.5))
            lines.append(link("%s（公版电子书）.%s" % (chinese, fmt), 0.6 if fmt != "pdf" else 3.5, encode=(fmt == "txt")))
    for latin, chinese in MUSIC:
        for fmt, mb in MUSIC_FORMATS:
            lines.append(link("%s.%s" % (latin, fmt), mb))
            lines.append(link("%s.古典音乐.%s" % (chinese, fmt), mb))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
