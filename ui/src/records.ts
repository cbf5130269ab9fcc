// Records the program's methods return.
export interface PackageInfo {
  name: string;
  version: string;
  description: string;
  bucket: string;
  homepage: string;
  deprecated?: boolean;
}
export interface SearchResult {
  packages: PackageInfo[] | null;
  total: number;
}
export interface CatalogBucketInfo {
  name: string;
  description: string;
  packageCount: number;
}
export interface CatalogPackagePage {
  items: PackageInfo[] | null;
  total: number;
  page: number;
  pageSize: number;
}
export interface InstallManifestInfo {
  manifestPath: string;
  manifestJSON: string;
  bucketManifestJSON: string;
  version: string;
  downloadUrls: string[] | null;
  bucketDownloadUrls: string[] | null;
  urlOverrideActive: boolean;
  urlOverrideStale: boolean;
  jsonOverrideActive: boolean;
  jsonOverrideStale: boolean;
  hashes: string[] | null;
  architecture?: string;
  availableArchitectures?: string[];
  unverified?: boolean;
}
export interface InstalledPackage {
  name: string;
  version: string;
  latestVersion?: string;
  bucket: string;
  description: string;
  installSize: number;
  updateAvailable: boolean;
  versionLocked: boolean;
}
export interface Stats {
  bucketCount: number;
  bucketUpdatesCount: number;
  installedCount: number;
  updatesCount: number;
  availablePackagesCount: number;
  totalSize: number;
  activityLogCount: number;
}
