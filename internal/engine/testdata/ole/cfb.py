"""A small writer of compound files (MS-CFB), for the layouts no tool here
writes: VBA macro storages and version-4 files. Streams under the mini
stream cutoff go to the mini stream, as Office and olefile expect."""

import struct

END_OF_CHAIN = 0xFFFFFFFE
FREE = 0xFFFFFFFF
FAT_SECTOR = 0xFFFFFFFD
NO_STREAM = 0xFFFFFFFF
CUTOFF = 4096
MINI = 64
STORAGE, STREAM, ROOT = 1, 2, 5


class Node:
    def __init__(self, name, typ, data=b"", kids=()):
        self.name, self.typ, self.data, self.kids = name, typ, data, list(kids)
        self.left = self.right = self.child = NO_STREAM
        self.start, self.size = END_OF_CHAIN, len(data)


def stream(name, data):
    return Node(name, STREAM, data)


def storage(name, *kids):
    return Node(name, STORAGE, kids=kids)


def _order(node):
    # Siblings are ordered by name length, then by the upper-cased name.
    return (len(node.name), node.name.upper())


def _link(nodes, index):
    """Numbers the nodes in directory order and links each storage's members
    into a balanced binary tree; returns the tree's root number."""
    if not nodes:
        return NO_STREAM
    nodes = sorted(nodes, key=_order)
    mid = len(nodes) // 2
    node = nodes[mid]
    node.number = len(index)
    index.append(node)
    node.left = _link(nodes[:mid], index)
    node.right = _link(nodes[mid + 1:], index)
    node.child = _link(node.kids, index)
    return node.number


def _chain(fat, first, count):
    for i in range(count):
        fat[first + i] = first + i + 1 if i + 1 < count else END_OF_CHAIN


def _sectors(data, size):
    return (len(data) + size - 1) // size


def build(members, shift=9):
    size = 1 << shift
    root = Node("Root Entry", ROOT, kids=members)
    index = []
    root.number = 0
    index.append(root)
    root.child = _link(members, index)
    streams = [n for n in index if n.typ == STREAM]

    mini = bytearray()
    minifat = []
    big = []
    for s in streams:
        if s.size < CUTOFF:
            s.start = len(mini) // MINI if s.size else END_OF_CHAIN
            count = _sectors(s.data, MINI)
            base = len(minifat)
            minifat += [FREE] * count
            for i in range(count):
                minifat[base + i] = base + i + 1 if i + 1 < count else END_OF_CHAIN
            mini += s.data + b"\0" * (count * MINI - s.size)
        else:
            big.append(s)

    dir_sectors = _sectors(b"\0" * (128 * len(index)), size)
    minifat_bytes = struct.pack("<%dI" % len(minifat), *minifat)
    minifat_sectors = _sectors(minifat_bytes, size)
    mini_sectors = _sectors(mini, size)
    big_sectors = sum(_sectors(s.data, size) for s in big)
    others = dir_sectors + minifat_sectors + mini_sectors + big_sectors
    fat_sectors = 1
    while fat_sectors * (size // 4) < others + fat_sectors:
        fat_sectors += 1
    assert fat_sectors <= 109, "no DIFAT sectors in this writer"

    fat = [FREE] * (fat_sectors * (size // 4))
    for i in range(fat_sectors):
        fat[i] = FAT_SECTOR
    next_sector = fat_sectors
    dir_start = next_sector
    _chain(fat, dir_start, dir_sectors)
    next_sector += dir_sectors
    minifat_start = next_sector if minifat_sectors else END_OF_CHAIN
    _chain(fat, next_sector, minifat_sectors)
    next_sector += minifat_sectors
    root.start = next_sector if mini_sectors else END_OF_CHAIN
    root.size = len(mini)
    _chain(fat, next_sector, mini_sectors)
    next_sector += mini_sectors
    body = bytearray()
    for s in big:
        count = _sectors(s.data, size)
        s.start = next_sector
        _chain(fat, next_sector, count)
        next_sector += count
        body += s.data + b"\0" * (count * size - s.size)

    header = bytearray(512)
    header[0:8] = bytes.fromhex("D0CF11E0A1B11AE1")
    struct.pack_into("<HHHHH", header, 24, 0x3E, 4 if shift == 12 else 3, 0xFFFE, shift, 6)
    struct.pack_into("<I", header, 40, dir_sectors if shift == 12 else 0)
    struct.pack_into("<IIIIIIII", header, 44, fat_sectors, dir_start, 0, CUTOFF,
                     minifat_start, minifat_sectors, END_OF_CHAIN, 0)
    difat = list(range(fat_sectors)) + [FREE] * (109 - fat_sectors)
    struct.pack_into("<109I", header, 76, *difat)
    header += b"\0" * (size - 512)

    directory = bytearray()
    for n in index:
        entry = bytearray(128)
        name = n.name.encode("utf-16-le")
        entry[0:len(name)] = name
        struct.pack_into("<HBB", entry, 64, len(name) + 2, n.typ, 1)
        struct.pack_into("<III", entry, 68, n.left, n.right, n.child)
        struct.pack_into("<IQ", entry, 116, n.start, n.size)
        directory += entry
    empty = bytearray(128)
    struct.pack_into("<III", empty, 68, NO_STREAM, NO_STREAM, NO_STREAM)
    while len(directory) % size:
        directory += empty

    def padded(b):
        return bytes(b) + b"\0" * (-len(b) % size)

    return (bytes(header) + padded(struct.pack("<%dI" % len(fat), *fat)) + padded(directory)
            + padded(minifat_bytes) + padded(mini) + bytes(body))
