// Checks for every record the native side sends. Objects drop unknown keys,
// nothing is optional (absent-able fields are nullable), nothing has a default
// and nothing is coerced. Fields are declared in the order the native writers
// emit them, so a checked value re-serialises to the same text.
import { z } from 'zod';

// The page runs under a security policy without eval. Zod's fast path
// compiles checks with `new Function`, and even its probe for that is
// reported as a policy violation: set before any schema below is built.
z.config({ jitless: true });

const integer = () => z.number().refine(Number.isInteger, { message: 'expected an integer' });

// Closed sets

export const DownloadStatusSchema = z.enum([
  'held',
  'queued',
  'probing',
  'preparing',
  'downloading',
  'pausing',
  'paused',
  'retry_wait',
  'verifying',
  'completed',
  'failed',
  'canceled',
  'interrupted',
  'needs_authentication',
  'source_changed',
  'disk_full',
]);
export type DownloadStatus = z.infer<typeof DownloadStatusSchema>;

export const QueuePrioritySchema = z.enum(['high', 'normal', 'low']);
export type QueuePriority = z.infer<typeof QueuePrioritySchema>;

export const PresentationKindSchema = z.enum([
  'image',
  'video',
  'audio',
  'document',
  'archive',
  'program',
  'unknown',
]);
export type PresentationKind = z.infer<typeof PresentationKindSchema>;

export const FailureCauseSchema = z.enum([
  'networkOrTransport',
  'httpStatus',
  'destinationOrDisk',
  'unsafeResume',
  'responseIsPage',
  'captureIdentityMismatch',
  'unknown',
]);
export type FailureCause = z.infer<typeof FailureCauseSchema>;

export const RecoveryDispositionSchema = z.enum([
  'retryAsIs',
  'tryAgainFromBrowser',
  'userActionRequired',
  'integrityBlocked',
  'unknown',
  'legacyUnclassified',
]);
export type RecoveryDisposition = z.infer<typeof RecoveryDispositionSchema>;

export const DownloadLocationKindSchema = z.enum(['system_downloads', 'custom', 'unknown']);
export type DownloadLocationKind = z.infer<typeof DownloadLocationKindSchema>;

export const DownloadWindowModeSchema = z.enum(['off', 'window']);
export type DownloadWindowMode = z.infer<typeof DownloadWindowModeSchema>;

export const ProxyModeSchema = z.enum(['direct', 'manual', 'system']);
export type ProxyMode = z.infer<typeof ProxyModeSchema>;

export const ProxyProblemSchema = z.enum([
  'configuration',
  'credential',
  'systemUnsupported',
  'systemUnreadable',
]);
export type ProxyProblem = z.infer<typeof ProxyProblemSchema>;

export const SegmentationModeSchema = z.enum(['fixed', 'adaptive', 'none']);
export type SegmentationMode = z.infer<typeof SegmentationModeSchema>;

export const ProxyRouteSchema = z.enum(['proxied', 'direct']);
export type ProxyRoute = z.infer<typeof ProxyRouteSchema>;

export const ProxyTestOutcomeSchema = z.enum([
  'reached',
  'proxyAuthenticationRejected',
  'timedOut',
  'unreachable',
  'invalidDestination',
  'policyUnusable',
]);
export type ProxyTestOutcome = z.infer<typeof ProxyTestOutcomeSchema>;

export const MacInstallProblemValueSchema = z.enum(['mounted_disk_image', 'translocated', 'elsewhere']);

export const DiscoveryClassSchema = z.enum(['link', 'image', 'video', 'audio', 'sourceMedia']);
export type DiscoveryClass = z.infer<typeof DiscoveryClassSchema>;

export const ClassificationSourceSchema = z.enum(['declared', 'inferredFromExtension']);
export type ClassificationSource = z.infer<typeof ClassificationSourceSchema>;

export const CandidacySchema = z.enum(['likelyDownload', 'unknown', 'pageNavigation']);
export type Candidacy = z.infer<typeof CandidacySchema>;

// Command error

export const CommandErrorSchema = z.object({
  code: z.string(),
  message: z.string(),
});
export type CommandError = z.infer<typeof CommandErrorSchema>;

// Downloads

export const RetryDtoSchema = z.object({
  attempt: z.number(),
  maxAttempts: z.number(),
  nextAt: z.number().nullable(),
  category: z.string().nullable(),
  autoAllowed: z.boolean(),
});
export type RetryDto = z.infer<typeof RetryDtoSchema>;

export const RecoverySchema = z.object({
  failureCause: FailureCauseSchema.nullable(),
  disposition: RecoveryDispositionSchema,
  safeDetail: z.string().nullable(),
  failureRecordedAt: z.number().nullable(),
});
export type Recovery = z.infer<typeof RecoverySchema>;

export const DownloadDtoSchema = z.object({
  id: z.string(),
  displayName: z.string(),
  host: z.string(),
  displayUrl: z.string(),
  status: DownloadStatusSchema,
  createdAt: z.number(),
  updatedAt: z.number(),
  expectedSize: z.number().nullable(),
  downloadedBytes: z.number(),
  lastError: z.string().nullable(),
  queuePriority: QueuePrioritySchema,
  queueRank: z.number().nullable(),
  presentationKind: PresentationKindSchema,
  scheduledStartAt: z.number().nullable(),
  retry: RetryDtoSchema.nullable(),
  recovery: RecoverySchema.nullable(),
});
export type DownloadDto = z.infer<typeof DownloadDtoSchema>;

export const DownloadListSchema = z.array(DownloadDtoSchema);

export const BatchIntakeOutcomeSchema = z.discriminatedUnion('outcome', [
  z.object({ outcome: z.literal('accepted'), id: z.string(), download: DownloadDtoSchema }),
  z.object({ outcome: z.literal('rejected'), id: z.string(), error: CommandErrorSchema }),
]);
export type BatchIntakeOutcome = z.infer<typeof BatchIntakeOutcomeSchema>;

export const BatchIntakeOutcomeListSchema = z.array(BatchIntakeOutcomeSchema);

export const DownloadDetailsSchema = z.object({
  id: z.string(),
  fileName: z.string(),
  host: z.string(),
  displayUrl: z.string(),
  downloadedBytes: z.number(),
  expectedSize: z.number().nullable(),
  transferDurationMs: z.number().nullable(),
  averageSpeedBps: z.number().nullable(),
  peakSpeedBps: z.number().nullable(),
  verification: z.string(),
  integrity: z.string(),
  integrityCode: z.string(),
  expectedSha256: z.string().nullable(),
  status: DownloadStatusSchema,
  lastError: z.string().nullable(),
  createdAt: z.number(),
  completedAt: z.number().nullable(),
  retry: RetryDtoSchema.nullable(),
  recovery: RecoverySchema.nullable(),
});
export type DownloadDetails = z.infer<typeof DownloadDetailsSchema>;

export const PauseAllSummarySchema = z.object({
  requested: z.number(),
  skipped: z.number(),
});
export type PauseAllSummary = z.infer<typeof PauseAllSummarySchema>;

// Events

export const DownloadProgressSchema = z.object({
  id: z.string(),
  status: DownloadStatusSchema,
  downloadedBytes: z.number(),
  expectedSize: z.number().nullable(),
  speedBps: z.number().nullable(),
  etaSeconds: z.number().nullable(),
  elapsedMs: z.number().nullable(),
  lastError: z.string().nullable(),
  displayName: z.string().nullable(),
  segmentationMode: SegmentationModeSchema,
  activeSegmentCount: z.number(),
  adaptiveTarget: z.number().nullable(),
});
export type DownloadProgress = z.infer<typeof DownloadProgressSchema>;

export const UpdateNoticeSchema = z.discriminatedUnion('state', [
  z.object({ state: z.literal('none') }),
  z.object({ state: z.literal('available'), version: z.string() }),
]);
export type UpdateNotice = z.infer<typeof UpdateNoticeSchema>;

// Settings, proxy test, icons, updates

export const ProxySettingsSchema = z.object({
  activeMode: ProxyModeSchema,
  savedMode: ProxyModeSchema,
  restartRequired: z.boolean(),
  savedUnusable: z.boolean(),
  httpEndpoint: z.string().nullable(),
  httpsEndpoint: z.string().nullable(),
  bypass: z.string().nullable(),
  savedProblem: ProxyProblemSchema.nullable(),
  username: z.string().nullable(),
  problemDetail: z.string().nullable(),
  passwordSaved: z.boolean(),
});
export type ProxySettings = z.infer<typeof ProxySettingsSchema>;

export const SettingsSchema = z.object({
  downloadLocationKind: DownloadLocationKindSchema,
  maxActiveDownloads: z.number(),
  schedulerRunning: z.boolean(),
  globalDownloadLimitBps: z.number().nullable(),
  perHostDownloadLimit: z.number().nullable(),
  notifyCompleted: z.boolean(),
  notifyFailed: z.boolean(),
  completionSound: z.boolean(),
  completionSoundVolume: z.number(),
  completionSoundSupported: z.boolean(),
  downloadWindowMode: DownloadWindowModeSchema,
  downloadWindowStart: z.string().nullable(),
  downloadWindowEnd: z.string().nullable(),
  downloadWindowUnusable: z.boolean(),
  proxy: ProxySettingsSchema,
});
export type Settings = z.infer<typeof SettingsSchema>;

export const ProxyTestReportSchema = z.object({
  destination: z.string(),
  activeMode: ProxyModeSchema,
  route: ProxyRouteSchema.nullable(),
  outcome: ProxyTestOutcomeSchema,
  status: z.number().nullable(),
  detail: z.string(),
  restartRequired: z.boolean(),
});
export type ProxyTestReport = z.infer<typeof ProxyTestReportSchema>;

export const FileIconSchema = z.object({
  key: z.string(),
  format: z.string(),
  data: z.string(),
  native: z.boolean(),
});
export type FileIcon = z.infer<typeof FileIconSchema>;

export const UpdateCheckSchema = z.discriminatedUnion('status', [
  z.object({ status: z.literal('no_update'), currentVersion: z.string() }),
  z.object({
    status: z.literal('update_available'),
    currentVersion: z.string(),
    availableVersion: z.string(),
    notes: z.string().nullable(),
  }),
  z.object({
    status: z.literal('update_not_offered'),
    currentVersion: z.string(),
    availableVersion: z.string(),
    reason: z.string(),
  }),
]);
export type UpdateCheck = z.infer<typeof UpdateCheckSchema>;

export const MacInstallProblemSchema = MacInstallProblemValueSchema.nullable();
export type MacInstallProblem = z.infer<typeof MacInstallProblemSchema>;

// Link collection

export const CandidateExclusionSchema = z.discriminatedUnion('reason', [
  z.object({ reason: z.literal('unsupportedScheme'), scheme: z.string() }),
  z.object({ reason: z.literal('relativeWithoutBase') }),
  z.object({ reason: z.literal('malformed') }),
  z.object({ reason: z.literal('missingHost') }),
]);
export type CandidateExclusion = z.infer<typeof CandidateExclusionSchema>;

export const CollectedCandidateSchema = z.object({
  id: z.string(),
  url: z.string().nullable(),
  reference: z.string(),
  text: z.string().nullable(),
  provenance: DiscoveryClassSchema,
  sizeBytes: integer().nullable(),
  kind: PresentationKindSchema,
  classifiedBy: ClassificationSourceSchema,
  candidacy: CandidacySchema,
  exclusion: CandidateExclusionSchema.nullable(),
});
export type CollectedCandidate = z.infer<typeof CollectedCandidateSchema>;

export const CollectionResultSchema = z.object({
  candidates: z.array(CollectedCandidateSchema),
  beyondBound: z.boolean(),
});
export type CollectionResult = z.infer<typeof CollectionResultSchema>;

// Answers the command client takes without a check. Their shapes are kept
// here so the native writers' records can be checked against them in tests.

export const VerifyRowSchema = z.object({
  id: z.string(),
  url: z.string(),
  rejection: CommandErrorSchema.nullable(),
  probed: z.boolean(),
  status: z.number().nullable(),
  sizeBytes: z.number().nullable(),
  filename: z.string().nullable(),
  filenameProvisional: z.boolean(),
  destinationOccupied: z.boolean(),
  renamePreview: z.string().nullable(),
  renameUnavailable: z.array(z.string()),
});
export type VerifyRow = z.infer<typeof VerifyRowSchema>;

export const VerifyReportSchema = z.object({
  rows: z.array(VerifyRowSchema),
  provisional: z.array(z.string()),
});
export type VerifyReport = z.infer<typeof VerifyReportSchema>;

export const RenamePreviewRowSchema = z.object({
  id: z.string(),
  name: z.string(),
  unavailable: z.array(z.string()),
  duplicate: z.boolean(),
});
export type RenamePreviewRow = z.infer<typeof RenamePreviewRowSchema>;

export const RenamePreviewSchema = z.object({
  rows: z.array(RenamePreviewRowSchema),
  provisional: z.array(z.string()),
});
export type RenamePreview = z.infer<typeof RenamePreviewSchema>;

export const TextImportSchema = z.object({
  fileName: z.string(),
  text: z.string(),
  bytes: z.number(),
});
export type TextImport = z.infer<typeof TextImportSchema>;

export const RedirectHopSchema = z.object({
  from: z.string(),
  to: z.string(),
  status: z.number(),
});
export type RedirectHop = z.infer<typeof RedirectHopSchema>;

export const ProbeReportSchema = z.object({
  requestedUrl: z.string(),
  finalUrl: z.string(),
  redirects: z.array(RedirectHopSchema),
  status: z.number(),
  httpVersion: z.string(),
  contentLength: z.number().nullable(),
  contentType: z.string().nullable(),
  suggestedFilename: z.string().nullable(),
  rangeSupport: z.enum(['supported', 'unsupported', 'unknown']),
  resumePossible: z.boolean(),
  segmentationPossible: z.boolean(),
  hasKnownSize: z.boolean(),
  etag: z.string().nullable(),
  lastModified: z.string().nullable(),
  server: z.string().nullable(),
  transferEncoding: z.string().nullable(),
  probeMethod: z.enum(['head', 'range_get']),
});
export type ProbeReport = z.infer<typeof ProbeReportSchema>;

// Parse entry points: each throws a schema failure on any mismatch.

export const parseDownload = (value: unknown): DownloadDto => DownloadDtoSchema.parse(value);
export const parseDownloadList = (value: unknown): DownloadDto[] => DownloadListSchema.parse(value);
export const parseBatchIntakeOutcomes = (value: unknown): BatchIntakeOutcome[] =>
  BatchIntakeOutcomeListSchema.parse(value);
export const parseDownloadProgress = (value: unknown): DownloadProgress => DownloadProgressSchema.parse(value);
export const parseSettings = (value: unknown): Settings => SettingsSchema.parse(value);
export const parseProxyTestReport = (value: unknown): ProxyTestReport => ProxyTestReportSchema.parse(value);
export const parseDownloadDetails = (value: unknown): DownloadDetails => DownloadDetailsSchema.parse(value);
export const parsePauseAllSummary = (value: unknown): PauseAllSummary => PauseAllSummarySchema.parse(value);
export const parseUpdateCheck = (value: unknown): UpdateCheck => UpdateCheckSchema.parse(value);
export const parseUpdateNotice = (value: unknown): UpdateNotice => UpdateNoticeSchema.parse(value);
export const parseMacInstallProblem = (value: unknown): MacInstallProblem => MacInstallProblemSchema.parse(value);
export const parseFileIcon = (value: unknown): FileIcon => FileIconSchema.parse(value);
export const parseCollectionResult = (value: unknown): CollectionResult => CollectionResultSchema.parse(value);
