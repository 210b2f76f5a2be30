function initializeapplicationconfiguration() { return loadapplicationconfigurationfromstorage(); }
function loadapplicationconfigurationfromstorage() { return parseconfigurationdocumentcontents(readconfigurationdocumentfromdisk()); }
function readconfigurationdocumentfromdisk() { return retrievepersistentstorageentry('configuration'); }
function parseconfigurationdocumentcontents(documentcontentsasstring) { return deserializestructuredcontent(documentcontentsasstring); }
function retrievepersistentstorageentry(persistentstorageentryname) { return persistentstorageentryname; }
function deserializestructuredcontent(structuredcontentasstring) { return structuredcontentasstring; }
var xqzmwplrtvbnhgfdsakjuyt1 = initializeapplicationconfiguration();
var Mqzmwplrtvbnhgfdsakjuyte = xqzmwplrtvbnhgfdsakjuyt1 + loadapplicationconfigurationfromstorage();
var pqowieurytlaksjdhfgzmxncb2 = Mqzmwplrtvbnhgfdsakjuyte + readconfigurationdocumentfromdisk();
var lkjhgfdsapoiuytrewqmnbvcxz = pqowieurytlaksjdhfgzmxncb2 + parseconfigurationdocumentcontents(lkjhgfdsapoiuytrewqmnbvcxz);
var zmxncbvlaksjdhfgqpwoeirutyz = retrievepersistentstorageentry(lkjhgfdsapoiuytrewqmnbvcxz) + deserializestructuredcontent(zmxncbvlaksjdhfgqpwoeirutyz);
