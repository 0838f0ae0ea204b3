// Record names as the native writers name them (and the schema names without
// "Schema"), each with the check that must accept what that writer emits.
import type { z } from 'zod';
import * as p from '../src/index.js';

const byWireName: Record<string, z.ZodType> = {
  CommandError: p.CommandErrorSchema,
  DownloadDto: p.DownloadDtoSchema,
  RetryDto: p.RetryDtoSchema,
  Recovery: p.RecoverySchema,
  DownloadDetailsDto: p.DownloadDetailsSchema,
  BatchIntakeOutcome: p.BatchIntakeOutcomeSchema,
  VerifyReport: p.VerifyReportSchema,
  VerifyRow: p.VerifyRowSchema,
  RenamePreview: p.RenamePreviewSchema,
  RenamePreviewRow: p.RenamePreviewRowSchema,
  CollectionResult: p.CollectionResultSchema,
  CollectedCandidate: p.CollectedCandidateSchema,
  CandidateExclusion: p.CandidateExclusionSchema,
  TextImport: p.TextImportSchema,
  PauseAllSummaryDto: p.PauseAllSummarySchema,
  DownloadProgressDto: p.DownloadProgressSchema,
  UpdateNoticeDto: p.UpdateNoticeSchema,
  SettingsDto: p.SettingsSchema,
  ProxySettingsDto: p.ProxySettingsSchema,
  ProxyTestReport: p.ProxyTestReportSchema,
  ProbeReportDto: p.ProbeReportSchema,
  RedirectHop: p.RedirectHopSchema,
  FileIconDto: p.FileIconSchema,
  UpdateCheckDto: p.UpdateCheckSchema,
};

const bySchemaName: Record<string, z.ZodType> = Object.fromEntries(
  Object.entries(p)
    .filter(([name]) => name.endsWith('Schema'))
    .map(([name, schema]) => [name.slice(0, -'Schema'.length), schema as z.ZodType]),
);

export function schemaForRecord(name: string): z.ZodType | undefined {
  return Object.hasOwn(byWireName, name) ? byWireName[name] : Object.hasOwn(bySchemaName, name) ? bySchemaName[name] : undefined;
}
