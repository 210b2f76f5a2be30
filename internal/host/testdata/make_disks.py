#!/usr/bin/python3
"""Writes the property lists that the fake diskutil serves, in the shape that
macOS diskutil gives them (run from this folder: /usr/bin/python3 make_disks.py)."""
import plistlib

def write(name, document):
    with open(f"disks/{name}.plist", "wb") as out:
        plistlib.dump(document, out)

# "diskutil list -plist external physical": a USB stick with a GUID scheme, an
# APFS disk with its own mount and two volumes, and a disk that diskutil
# cannot describe.
write("list", {
    "AllDisks": ["disk4", "disk4s1", "disk4s2", "disk6", "disk7"],
    "AllDisksAndPartitions": [
        {"Content": "GUID_partition_scheme", "DeviceIdentifier": "disk4", "Size": 31914983424,
         "Partitions": [
             {"Content": "EFI", "DeviceIdentifier": "disk4s1", "Size": 209715200},
             {"Content": "Microsoft Basic Data", "DeviceIdentifier": "disk4s2",
              "MountPoint": "/Volumes/USB DATA", "VolumeName": "USB DATA", "Size": 31703171072},
         ]},
        {"Content": "Apple_APFS", "DeviceIdentifier": "disk6", "MountPoint": "/Volumes/Whole",
         "Partitions": [],
         "APFSVolumes": [
             {"DeviceIdentifier": "disk6s1", "MountPoint": "/Volumes/Work"},
             {"DeviceIdentifier": "disk6s2"},
             {"DeviceIdentifier": "disk6s3", "MountPoint": "/Volumes/Backup"},
         ]},
        {"Content": "", "DeviceIdentifier": "disk7", "Size": 0},
    ],
    "VolumesFromDisks": ["USB DATA", "Work", "Backup"],
    "WholeDisks": ["disk4", "disk6", "disk7"],
})

# "diskutil info -plist disk4" and "disk6": whole disks.
write("info-disk4", {"BusProtocol": "USB", "MediaName": "SanDisk Ultra", "DeviceIdentifier": "disk4",
                     "Internal": False, "RemovableMedia": True, "Size": 31914983424})
write("info-disk6", {"BusProtocol": "Thunderbolt", "MediaName": "Samsung SSD T7", "DeviceIdentifier": "disk6",
                     "Internal": False, "Size": 1000204886016})

# "diskutil info -plist <mount point>": volumes that back protected paths.
write("info_", {"DeviceIdentifier": "disk3s1s1", "ParentWholeDisk": "disk3", "MountPoint": "/",
                "APFSPhysicalStores": [{"APFSPhysicalStore": "disk0s2"}]})
write("info_System_Volumes_Data", {"DeviceIdentifier": "disk3s5", "ParentWholeDisk": "disk3",
                                   "MountPoint": "/System/Volumes/Data",
                                   "APFSPhysicalStores": [{"APFSPhysicalStore": "disk0s2"}]})
write("info_Volumes_Work", {"DeviceIdentifier": "disk6s1", "ParentWholeDisk": "disk6",
                            "MountPoint": "/Volumes/Work", "APFSPhysicalStores": []})
