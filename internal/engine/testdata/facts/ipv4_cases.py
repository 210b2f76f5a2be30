# Dotted four-part candidates, each with python's ipaddress verdict:
# "1" when it is a valid IPv4 address, "0" otherwise.
import ipaddress
import itertools

parts = ["0", "00", "01", "1", "9", "10", "99", "100", "199", "200", "249", "250", "255", "256", "260", "300", "999", "0255", "1000"]
cases = set()
for a, b in itertools.product(parts, repeat=2):
    cases.add(f"{a}.{b}.1.2")
    cases.add(f"1.2.{a}.{b}")
    cases.add(f"{a}.1.{b}.3")
for case in sorted(cases):
    try:
        ipaddress.IPv4Address(case)
        ok = 1
    except ValueError:
        ok = 0
    print(f"{case}\t{ok}")
