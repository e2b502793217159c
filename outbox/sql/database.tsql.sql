-- Server level, on the server's Master database: the existence test ("exists", opened for
-- rows), then the creation of a missing database with its options. {{db.ident}} is the
-- database name as an identifier, {{db.literal}} as a string literal, both quoted.
-- Every line break below is sent as a single CR, tabs and trailing blanks as they stand.

-- @ exists
SELECT * FROM master..sysdatabases WHERE [name] ={{db.literal}}

-- @ create
CREATE DATABASE {{db.ident}}

-- @ compatibility
ALTER DATABASE {{db.ident}} SET COMPATIBILITY_LEVEL = 100

-- @ fulltext
IF (1 = FULLTEXTSERVICEPROPERTY('IsFullTextInstalled'))
   EXEC {{db.ident}}.[dbo].[sp_fulltext_database] @action = 'enable'

-- @ option ANSI_NULL_DEFAULT
ALTER DATABASE {{db.ident}} SET ANSI_NULL_DEFAULT OFF

-- @ option ANSI_NULLS
ALTER DATABASE {{db.ident}} SET ANSI_NULLS OFF

-- @ option ANSI_PADDING
ALTER DATABASE {{db.ident}} SET ANSI_PADDING OFF

-- @ option ANSI_WARNINGS
ALTER DATABASE {{db.ident}} SET ANSI_WARNINGS OFF

-- @ option ARITHABORT
ALTER DATABASE {{db.ident}} SET ARITHABORT OFF

-- @ option AUTO_CLOSE
ALTER DATABASE {{db.ident}} SET AUTO_CLOSE OFF

-- @ option AUTO_SHRINK
ALTER DATABASE {{db.ident}} SET AUTO_SHRINK OFF

-- @ option AUTO_UPDATE_STATISTICS
ALTER DATABASE {{db.ident}} SET AUTO_UPDATE_STATISTICS ON

-- @ option CURSOR_CLOSE_ON_COMMIT
ALTER DATABASE {{db.ident}} SET CURSOR_CLOSE_ON_COMMIT OFF

-- @ option CURSOR_DEFAULT
ALTER DATABASE {{db.ident}} SET CURSOR_DEFAULT  GLOBAL

-- @ option CONCAT_NULL_YIELDS_NULL
ALTER DATABASE {{db.ident}} SET CONCAT_NULL_YIELDS_NULL OFF

-- @ option NUMERIC_ROUNDABORT
ALTER DATABASE {{db.ident}} SET NUMERIC_ROUNDABORT OFF

-- @ option QUOTED_IDENTIFIER
ALTER DATABASE {{db.ident}} SET QUOTED_IDENTIFIER OFF

-- @ option RECURSIVE_TRIGGERS
ALTER DATABASE {{db.ident}} SET RECURSIVE_TRIGGERS OFF

-- @ option DISABLE_BROKER
ALTER DATABASE {{db.ident}} SET  DISABLE_BROKER

-- @ option AUTO_UPDATE_STATISTICS_ASYNC
ALTER DATABASE {{db.ident}} SET AUTO_UPDATE_STATISTICS_ASYNC OFF

-- @ option DATE_CORRELATION_OPTIMIZATION
ALTER DATABASE {{db.ident}} SET DATE_CORRELATION_OPTIMIZATION OFF

-- @ option TRUSTWORTHY
ALTER DATABASE {{db.ident}} SET TRUSTWORTHY OFF

-- @ option ALLOW_SNAPSHOT_ISOLATION
ALTER DATABASE {{db.ident}} SET ALLOW_SNAPSHOT_ISOLATION OFF

-- @ option PARAMETERIZATION
ALTER DATABASE {{db.ident}} SET PARAMETERIZATION SIMPLE

-- @ option READ_COMMITTED_SNAPSHOT
ALTER DATABASE {{db.ident}} SET READ_COMMITTED_SNAPSHOT OFF

-- @ option HONOR_BROKER_PRIORITY
ALTER DATABASE {{db.ident}} SET HONOR_BROKER_PRIORITY OFF

-- @ option RECOVERY
ALTER DATABASE {{db.ident}} SET RECOVERY FULL

-- @ option MULTI_USER
ALTER DATABASE {{db.ident}} SET  MULTI_USER

-- @ option PAGE_VERIFY
ALTER DATABASE {{db.ident}} SET PAGE_VERIFY CHECKSUM

-- @ option DB_CHAINING
ALTER DATABASE {{db.ident}} SET DB_CHAINING OFF

-- @ vardecimal
EXEC sys.sp_db_vardecimal_storage_format N{{db.literal}}, N'ON'
