#!/usr/bin/python3
"""Writes feature_names.json: the names of the file vector ("svml-features-1",
574) and of the script shape vector ("svml-script-features-1", 43), listed from
the feature tables of the design, group by group, without the engine's code.

Run: /usr/bin/python3 feature_names.py > feature_names.json
"""
import json


def buckets(prefix, n):
    return [f"{prefix}_{i}" for i in range(n)]


def file_names():
    names = ["size_log2", "entropy", "printable_ratio", "zero_ratio"]
    names += ["type_" + w for w in ("pe", "elf", "macho", "script")]
    names += ["parse_errors", "truncated"]
    names += buckets("bytes", 16)
    names += ["strings_per_kb", "strings_log", "urls_log", "domains_log", "ips_log", "families",
              "family_matches_log"]
    names += buckets("family", 16)
    names += ["embedded_" + k for k in ("pe", "elf", "macho", "zip", "pdf")]
    names += ["signature_present", "signature_adhoc"]
    names += ["heur_" + k for k in ("packed", "executableContent", "highEntropyExecutable", "parseIncomplete",
                                    "suspiciousTld", "credentialStrings", "injectionStrings", "ransomStrings",
                                    "antiAnalysisStrings")]
    names += ["heur_rwx", "zip_inside", "zip_entries_log", "zip_executables"]
    names += ["pe_bits"]
    names += ["pe_" + k for k in ("isDll", "isExe", "isDotNet", "aslr", "dep", "cfg", "highEntropyVa",
                                  "entryInExecutable", "timestampAnomaly", "hasTls", "hasResources", "hasDebug",
                                  "hasRelocations", "signed", "richHeader", "debugSymbols")]
    names += ["pe_tls_callbacks", "pe_subsystem", "pe_machine", "pe_timestamp_year", "pe_sections",
              "pe_max_section_entropy", "pe_text_entropy", "pe_exec_sections", "pe_rwx_sections",
              "pe_mean_section_entropy", "pe_min_section_entropy", "pe_high_entropy_sections",
              "pe_empty_exec_sections", "pe_writable_exec_sections", "pe_max_raw_virtual_ratio", "pe_imports_log",
              "pe_dlls", "pe_suspicious_imports", "pe_exports_log", "pe_certificate_log", "pe_overlay_ratio",
              "pe_overlay_log", "pe_packer", "pe_suspicious_section_names", "pe_anomalies", "pe_warnings",
              "pe_image_log", "pe_headers_log", "pe_file_alignment_log", "pe_section_alignment_log",
              "pe_checksum_zero", "pe_rva_count", "pe_entry_position"]
    names += ["elf_bits", "elf_type", "elf_machine"]
    names += ["elf_" + k for k in ("static", "pie", "executableStack", "stripped", "upx", "entryInExecutable")]
    names += ["elf_interpreter", "elf_build_id", "elf_program_headers", "elf_sections", "elf_load_segments",
              "elf_rwx_segments", "elf_rwx_sections", "elf_max_section_entropy", "elf_text_entropy", "elf_needed",
              "elf_anomalies"]
    names += ["macho_bits", "macho_cputype", "macho_filetype"]
    names += ["macho_" + k for k in ("fat", "isExecutable", "isDylib", "pie", "noHeapExecution",
                                     "allowStackExecution", "signed", "adhocSignature", "encrypted",
                                     "dyldEnvironment")]
    names += ["macho_commands", "macho_segments", "macho_rwx_segments", "macho_text_entropy", "macho_dylibs",
              "macho_rpaths", "macho_suspicious_dylibs", "macho_entitlements", "macho_dangerous_entitlements",
              "macho_slices", "macho_anomalies"]
    names += ["script_" + w for w in ("powershell", "javascript", "vbscript", "batch", "shell", "python", "perl",
                                      "php", "ruby", "vba", "hta")]
    names += ["script_lines_log", "script_max_line_log", "script_entropy", "script_ascii_ratio",
              "script_backticks_per_kb", "script_carets_per_kb", "script_base64_blobs", "script_encoded_payloads",
              "script_encoded_indicators", "script_encoded_urls", "script_indicators", "script_critical",
              "script_high", "script_autoexec", "script_obfuscation", "script_rlo"]
    names += buckets("script_indicator", 32)
    names += buckets("import", 256)
    names += buckets("library", 64)
    names += buckets("section", 32)
    assert len(names) == 574 and len(set(names)) == 574
    return names


def script_names():
    names = ["lang_" + w for w in ("javascript", "vbscript", "powershell", "batch", "shell", "python", "hta")]
    names += ["bytes_log", "lines_log", "line_mean_log", "line_max_log", "comment_ratio", "repeated_line_ratio",
              "unique_line_ratio", "ids_per_kb", "id_mean_len", "id_long_ratio", "id_very_long_ratio",
              "id_mean_entropy", "id_vowel_ratio", "id_unique_ratio", "id_once_ratio", "strings_per_kb",
              "string_byte_ratio", "string_max_log", "concat_per_kb", "calls_per_kb", "calls_per_line",
              "letter_ratio", "digit_ratio", "space_ratio", "symbol_ratio", "upper_ratio", "non_ascii_ratio",
              "text_entropy"]
    names += ["kw_%s_per_kb" % f for f in ("eval", "activex", "shell", "charcode", "strops", "network", "fileops",
                                           "sleep")]
    assert len(names) == 43
    return names


print(json.dumps({"file": file_names(), "script": script_names()}))
