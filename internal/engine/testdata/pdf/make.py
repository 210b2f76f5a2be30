"""Writes the PDF fixtures that need actions, attachments or a signature
dictionary, with pikepdf. Run with /usr/bin/python3 (needs python3-pikepdf):
make.py <folder> <small PE file>."""

import os
import sys

import pikepdf
from pikepdf import Array, Dictionary, Name, String

here, pe_path = sys.argv[1], sys.argv[2]


def one_page():
    pdf = pikepdf.new()
    pdf.add_blank_page(page_size=(200, 200))
    return pdf


def javascript(pdf, code):
    # The script as a stream: a literal string would escape its parentheses.
    return Dictionary(Type=Name.Action, S=Name.JavaScript, JS=pdf.make_stream(code))


def save(pdf, name, **options):
    pdf.save(os.path.join(here, name), static_id=True, **options)


# A document that runs JavaScript when opened.
pdf = one_page()
pdf.Root.OpenAction = pdf.make_indirect(javascript(pdf, b"app.alert('hola'); eval(unescape('%61%6c%65%72%74'))"))
save(pdf, "openaction-js.pdf", compress_streams=False, object_stream_mode=pikepdf.ObjectStreamMode.disable)

# The same action inside a compressed object stream, its script compressed.
save(pdf, "hidden-js.pdf", object_stream_mode=pikepdf.ObjectStreamMode.generate)

# A launch action.
pdf = one_page()
pdf.Root.OpenAction = Dictionary(S=Name.Launch, F=String("calc.exe"))
save(pdf, "launch.pdf", compress_streams=False, object_stream_mode=pikepdf.ObjectStreamMode.disable)

# An attachment with an executable's name (compressed, so only its name shows).
pdf = one_page()
pdf.attachments["factura.exe"] = pikepdf.AttachedFileSpec(pdf, b"MZ no es un programa", filename="factura.exe")
save(pdf, "attachment-exe.pdf", object_stream_mode=pikepdf.ObjectStreamMode.disable)

# A real PE under a harmless name, stored uncompressed.
pdf = one_page()
with open(pe_path, "rb") as f:
    pdf.attachments["datos.bin"] = pikepdf.AttachedFileSpec(pdf, f.read(), filename="datos.bin")
save(pdf, "attachment-pe.pdf", compress_streams=False, object_stream_mode=pikepdf.ObjectStreamMode.disable)

# A signature field whose value has a byte range (placeholder contents).
pdf = one_page()
sig = pdf.make_indirect(Dictionary(Type=Name.Sig, Filter=Name("/Adobe.PPKLite"), ByteRange=Array([0, 0, 0, 0]),
                                   Contents=String(b"\0" * 8)))
field = pdf.make_indirect(Dictionary(FT=Name.Sig, T=String("Firma"), V=sig))
pdf.Root.AcroForm = Dictionary(Fields=Array([field]), SigFlags=3)
save(pdf, "signature.pdf", compress_streams=False, object_stream_mode=pikepdf.ObjectStreamMode.disable)
