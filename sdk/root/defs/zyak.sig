# Signatures of the stand-in scanning engine; the format is described at the top of
# sdk/engine/Engine.cpp:  name|threat id|threat information|action|pattern
# Threat information 1, 14 and 15 are the kinds that "only repair" still handles.
Zv.Test.Repairable|1001|1|repair|text:ZV-TEST-REPAIRABLE-PAYLOAD
Zv.Test.Deletable|1002|14|delete|text:ZV-TEST-DELETABLE-PAYLOAD
Zv.Test.Unrepairable|1003|2|fail|text:ZV-TEST-UNREPAIRABLE-PAYLOAD
Zv.Test.ReportOnly|1004|3|none|text:ZV-TEST-REPORT-ONLY
# bit 30 set: rule hint 1 (bits 10-19), threat type 5
Zv.Test.RuleHint|1005|0x40000405|none|text:ZV-TEST-RULE-HINT
# bit 31 set
Zv.Test.Identify|1006|0x80000001|none|text:ZV-TEST-IDENTIFY
Zv.Test.PEStub|1007|15|repair|hex:5a 56 2d 50 45 2d 53 54 55 42
